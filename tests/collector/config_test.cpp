// The qztd config: what is accepted, what is refused (with its line), and
// the tables left to other parts of qztd.
#include "config.h"

#include <gtest/gtest.h>

#include "store.h"

namespace {

const char kGood[] = R"(# a comment
[store]
url = "sqlite:///tmp/records.db"

[[device]]
name = "lane-1"
address = "192.168.1.100"
port = 5000
poll_ms = 250

[[device]]
name = "lane-2"
address = "192.168.1.101"
port = 5000

[http]
listen = "127.0.0.1:8080"

[[board]]
name = "entrance"

[[layout.field]]
name = "card"
offset = 0
length = 4
type = "number"

[[layout.field]]
name = "passed_at"
offset = 5
type = "bcd_time"
)";

TEST(Config, ReadsDevicesStoreAndLayoutAndKeepsOtherTables) {
    qztd::Config c;
    std::vector<qztd::ConfigError> errors;
    ASSERT_TRUE(qztd::parseConfig(kGood, c, errors)) << errors[0].reason;
    EXPECT_EQ(c.storeUrl, "sqlite:///tmp/records.db");
    ASSERT_EQ(c.devices.size(), 2u);
    EXPECT_EQ(c.devices[0].name, "lane-1");
    EXPECT_EQ(c.devices[0].pollMs, 250);
    EXPECT_EQ(c.devices[1].pollMs, 1000);  // default
    EXPECT_EQ(c.devices[1].line, 11);
    ASSERT_EQ(c.layout.size(), 2u);
    EXPECT_EQ(c.layout[1].length, 6u);  // a BCD time is always six bytes
    EXPECT_EQ(c.document["http"]["listen"].value_or(std::string()), "127.0.0.1:8080");
    EXPECT_TRUE(c.document["board"].is_array_of_tables());
}

// "wait" per device, for all devices from [service], or not at all (the
// library's default then holds).
TEST(Config, WaitModePerDeviceOrForAll) {
    const std::string head = "[store]\nurl = \"sqlite://r.db\"\n";
    const std::string devices =
        "[[device]]\nname = \"a\"\naddress = \"10.0.0.1\"\nport = 1\nwait = \"event\"\n"
        "[[device]]\nname = \"b\"\naddress = \"10.0.0.2\"\nport = 1\n"
        "[[device]]\nname = \"c\"\naddress = \"10.0.0.3\"\nport = 1\nwait = \"polling\"\n";
    qztd::Config plain;
    std::vector<qztd::ConfigError> errors;
    ASSERT_TRUE(qztd::parseConfig(head + devices, plain, errors)) << errors[0].reason;
    EXPECT_TRUE(plain.devices[0].waitGiven);
    EXPECT_EQ(plain.devices[0].wait, qzt::WaitMode::Event);
    EXPECT_FALSE(plain.devices[1].waitGiven);
    EXPECT_TRUE(plain.devices[2].waitGiven);
    EXPECT_EQ(plain.devices[2].wait, qzt::WaitMode::Polling);

    qztd::Config all;
    ASSERT_TRUE(qztd::parseConfig(head + "[service]\nwait = \"event\"\n" + devices, all, errors));
    EXPECT_TRUE(all.devices[1].waitGiven);
    EXPECT_EQ(all.devices[1].wait, qzt::WaitMode::Event);
    EXPECT_EQ(all.devices[2].wait, qzt::WaitMode::Polling);  // its own wins

    for (const char* bad : {"wait = \"fast\"", "wait = 1"}) {
        qztd::Config c;
        errors.clear();
        EXPECT_FALSE(qztd::parseConfig(head + "[service]\n" + bad + "\n" + devices, c, errors));
        ASSERT_FALSE(errors.empty()) << bad;
        EXPECT_EQ(errors[0].line, 4) << bad;
        EXPECT_NE(errors[0].reason.find("\"polling\" or \"event\""), std::string::npos)
            << errors[0].reason;
    }
}

// Each case: text after a valid [store], the line and a word of the reason.
TEST(Config, RefusesWithLineAndReason) {
    struct Case {
        const char* text;
        int line;
        const char* reason;
    } cases[] = {
        {"[[device]]\nname = \"a\"\naddress = \"10.0.0.1\"\n", 3, "missing \"port\""},
        {"[[device]]\nname = \"a\"\naddress = \"10.0.0.1\"\nport = 70000\n", 6, "from 1 to 65535"},
        {"[[device]]\nname = \"a\"\naddress = \"lane.example\"\nport = 1\n", 5, "IPv4"},
        {"[[device]]\nname = \"a\"\naddress = \"10.0.0.1\"\nport = 1\nspeed = 3\n", 7,
         "unknown key \"speed\""},
        {"[[device]]\nname = \"a\"\naddress = \"10.0.0.1\"\nport = 1\n"
         "[[device]]\nname = \"a\"\naddress = \"10.0.0.2\"\nport = 1\n",
         8, "used twice"},
        {"[[device]]\nname = \"a\"\naddress = \"10.0.0.1\"\nport = \"5000\"\n", 6, "integer"},
        {"[[device]]\nname = \"a\"\naddress = \"10.0.0.1\"\nport = 1\n"
         "[[layout.field]]\nname = \"x; DROP TABLE records\"\noffset = 0\ntype = \"byte\"\n",
         8, "lower-case word"},
        {"[[device]]\nname = \"a\"\naddress = \"10.0.0.1\"\nport = 1\n"
         "[[layout.field]]\nname = \"payload\"\noffset = 0\ntype = \"byte\"\n",
         8, "other than id"},
        {"[[device]]\nname = \"a\"\naddress = \"10.0.0.1\"\nport = 1\n"
         "[[layout.field]]\nname = \"f\"\noffset = 0\ntype = \"float\"\n",
         10, "not one of"},
        {"[[device]]\nname = \"a\"\naddress = \"10.0.0.1\"\nport = 1\n"
         "[[layout.field]]\nname = \"f\"\noffset = 0\ntype = \"number\"\nlength = 9\n",
         11, "from 1 to 8"},
        {"[[device]\n", 3, ""},  // TOML syntax error: the parser's line
        {"", 0, "no [[device]]"},
    };
    for (const auto& c : cases) {
        std::string text = std::string("[store]\nurl = \"sqlite://r.db\"\n") + c.text;
        qztd::Config config;
        std::vector<qztd::ConfigError> errors;
        EXPECT_FALSE(qztd::parseConfig(text, config, errors)) << c.text;
        ASSERT_FALSE(errors.empty()) << c.text;
        EXPECT_EQ(errors[0].line, c.line) << c.text << ": " << errors[0].reason;
        EXPECT_NE(errors[0].reason.find(c.reason), std::string::npos) << errors[0].reason;
    }
}

TEST(Config, RefusesAStoreItCannotUse) {
    for (const char* url :
         {"mysql://x/y", "sqlite://", "records.db", "postgresql://qztd:secret@db:5432/parking",
          "postgresql://qztd@db/parking?sslmode=require&password=secret"}) {
        qztd::Config config;
        std::vector<qztd::ConfigError> errors;
        std::string text = std::string("[store]\nurl = \"") + url +
                           "\"\n[[device]]\nname = \"a\"\naddress = \"10.0.0.1\"\nport = 1\n";
        EXPECT_FALSE(qztd::parseConfig(text, config, errors)) << url;
        ASSERT_FALSE(errors.empty());
        EXPECT_EQ(errors[0].line, 2);
    }
    qztd::Config config;
    std::vector<qztd::ConfigError> errors;
    EXPECT_TRUE(
        qztd::parseConfig("[store]\nurl = \"postgresql://qztd@db:5432/parking?sslmode=require\"\n"
                          "[[device]]\nname = \"a\"\naddress = \"10.0.0.1\"\nport = 1\n",
                          config, errors));
}

// Another part of qztd validates its own table through the same check.
TEST(Config, RegisteredChecksSeeTheWholeDocument) {
    qztd::addConfigCheck([](const toml::table& doc, std::vector<qztd::ConfigError>& errors) {
        const toml::node* listen = doc.at_path("http.listen").node();
        if (listen && listen->value_or(std::string()) == "everywhere") {
            errors.push_back({static_cast<int>(listen->source().begin.line), "bad listen"});
        }
    });
    std::string text = std::string(kGood);
    qztd::Config ok;
    std::vector<qztd::ConfigError> errors;
    EXPECT_TRUE(qztd::parseConfig(text, ok, errors));
    text.replace(text.find("127.0.0.1:8080"), 14, "everywhere");
    qztd::Config bad;
    EXPECT_FALSE(qztd::parseConfig(text, bad, errors));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].line, 17);
    EXPECT_EQ(qztd::formatConfigError("q.toml", errors[0]), "q.toml:17: bad listen");
}

TEST(DecodeFields, ReadsEachTypeAndLeavesOutWhatDoesNotFit) {
    using T = qztd::FieldSpec::Type;
    std::vector<qztd::FieldSpec> layout = {
        {"card", 0, 4, T::Number, 0},    {"event", 4, 1, T::Byte, 0},
        {"at", 5, 6, T::BcdTime, 0},     {"fee", 12, 3, T::BcdAmount, 0},
        {"beyond", 15, 2, T::Number, 0},  // runs past the record's end
    };
    auto f = qztd::decodeFields(layout, "00A1B2C3022612242232400200060001");
    ASSERT_EQ(f.size(), 5u);
    EXPECT_EQ(std::get<uint64_t>(f[0].value), 0x00A1B2C3u);
    EXPECT_EQ(std::get<uint64_t>(f[1].value), 2u);
    EXPECT_EQ(std::get<std::string>(f[2].value), "2026-12-24T22:32:40");
    EXPECT_EQ(std::get<uint64_t>(f[3].value), 600u);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(f[4].value));

    // Not BCD, and an impossible date: no value rather than a wrong one.
    auto g = qztd::decodeFields(layout, "00A1B2C3022613322232400200A60001");
    EXPECT_TRUE(std::holds_alternative<std::monostate>(g[2].value));
    EXPECT_TRUE(std::holds_alternative<std::monostate>(g[3].value));
}

}  // namespace
