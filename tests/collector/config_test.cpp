// The qztd config: what is accepted, what is refused (with its line), and
// the tables left to other parts of qztd.
#include "config.h"

#include <gtest/gtest.h>

#include "config_keys.h"
#include "drain_report.h"
#include "parts.h"
#include "state_folder.h"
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
address = "192.168.1.120"
port = 6000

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
    // Needed before parsing: kGood holds [http] and [[board]], and a table that no part has
    // declared is refused. Each test that relies on these tables makes the call itself, so it also
    // works when run alone.
    qztd::registerParts();  // the gateway's tables, as qztd has them
    qztd::Config c;
    std::vector<qztd::ConfigError> errors;
    // ASSERT rather than EXPECT, as the checks below read the parsed result. The streamed
    // errors[0] is evaluated only when the assertion fails, so an empty list does no harm on
    // success.
    ASSERT_TRUE(qztd::parseConfig(kGood, c, errors)) << errors[0].reason;
    EXPECT_EQ(c.storeUrl, "sqlite:///tmp/records.db");
    // Stops the test on a wrong count, before devices[1] would be read past the end. The size
    // check on the layout does the same for layout[1].
    ASSERT_EQ(c.devices.size(), 2u);
    EXPECT_EQ(c.devices[0].name, "lane-1");
    EXPECT_EQ(c.devices[0].pollMs, 250);
    EXPECT_EQ(c.devices[1].pollMs, 1000);  // default
    // A device remembers the line of its [[device]] header, not that of its first key, which would
    // be 12.
    EXPECT_EQ(c.devices[1].line, 11);
    ASSERT_EQ(c.layout.size(), 2u);
    EXPECT_EQ(c.layout[1].length, 6u);  // a BCD time is always six bytes
    // [http] and [[board]] have no check of their own fields here. They are read from the raw TOML
    // document that the config keeps, which is where the parts that own them can find them.
    EXPECT_EQ(c.document["http"]["listen"].value_or(std::string()), "127.0.0.1:8080");
    EXPECT_TRUE(c.document["board"].is_array_of_tables());
}

// "wait" per device, for all devices from [service], or not at all (the
// library's default then holds).
TEST(Config, WaitModePerDeviceOrForAll) {
    const std::string head = "[store]\nurl = \"sqlite://r.db\"\n";
    // Three devices cover the three situations: "a" asks for event, "b" says nothing, "c" asks for
    // polling.
    const std::string devices =
        "[[device]]\nname = \"a\"\naddress = \"10.0.0.1\"\nport = 1\nwait = \"event\"\n"
        "[[device]]\nname = \"b\"\naddress = \"10.0.0.2\"\nport = 1\n"
        "[[device]]\nname = \"c\"\naddress = \"10.0.0.3\"\nport = 1\nwait = \"polling\"\n";
    qztd::Config plain;
    std::vector<qztd::ConfigError> errors;
    ASSERT_TRUE(qztd::parseConfig(head + devices, plain, errors)) << errors[0].reason;
    EXPECT_TRUE(plain.devices[0].waitGiven);
    EXPECT_EQ(plain.devices[0].wait, qzt::WaitMode::Event);
    // waitGiven tells "nothing said" apart from a chosen mode. Without it, the value in wait could
    // not be told from a real choice.
    EXPECT_FALSE(plain.devices[1].waitGiven);
    EXPECT_TRUE(plain.devices[2].waitGiven);
    EXPECT_EQ(plain.devices[2].wait, qzt::WaitMode::Polling);

    qztd::Config all;
    ASSERT_TRUE(qztd::parseConfig(head + "[service]\nwait = \"event\"\n" + devices, all, errors));
    // Device "b" has no "wait" key of its own, yet waitGiven is true: a value taken over from
    // [service] counts as given.
    EXPECT_TRUE(all.devices[1].waitGiven);
    EXPECT_EQ(all.devices[1].wait, qzt::WaitMode::Event);
    EXPECT_EQ(all.devices[2].wait, qzt::WaitMode::Polling);  // its own wins

    // One value is a string outside the permitted words, the other is not a string at all. Both
    // must give the same hint naming the two permitted words.
    for (const char* bad : {"wait = \"fast\"", "wait = 1"}) {
        qztd::Config c;
        // The list is shared by the whole test, so it is emptied to make errors[0] belong to this
        // case and not to the one before.
        errors.clear();
        EXPECT_FALSE(qztd::parseConfig(head + "[service]\n" + bad + "\n" + devices, c, errors));
        ASSERT_FALSE(errors.empty()) << bad;
        EXPECT_EQ(errors[0].line, 4) << bad;
        EXPECT_NE(errors[0].reason.find("\"polling\" or \"event\""), std::string::npos)
            << errors[0].reason;
    }
}

// The drain's quiet window and deletion check: [service] for all, a device's
// own value wins; verify_deletions unset follows the device's wait mode; one
// field may carry the record number.
TEST(Config, DrainSettingsPerDeviceOrForAll) {
    // Device "a" sets nothing and must take both values from [service]; "b" overrides both. The
    // layout field covers bytes 1 to 3 and is marked as the one holding the record number.
    const std::string text = R"([store]
url = "sqlite://r.db"
[service]
late_answer_ms = 2600
verify_deletions = false
[[device]]
name = "a"
address = "10.0.0.1"
port = 1
[[device]]
name = "b"
address = "10.0.0.2"
port = 1
late_answer_ms = 500
verify_deletions = true
[[layout.field]]
name = "number"
offset = 1
length = 3
type = "number"
role = "sequence"
)";
    qztd::Config c;
    std::vector<qztd::ConfigError> errors;
    ASSERT_TRUE(qztd::parseConfig(text, c, errors)) << errors[0].reason;
    // The wait modes are chosen against the expected results. Left to the default, event would
    // turn verification on for "a" and polling would turn it off for "b", so the checks pass only
    // if the configured values win.
    auto a = qztd::drainOptionsFor(c.devices[0], c.layout, qzt::WaitMode::Event);
    auto b = qztd::drainOptionsFor(c.devices[1], c.layout, qzt::WaitMode::Polling);
    EXPECT_EQ(a.lateAnswerMs, 2600);
    EXPECT_FALSE(a.verifyDeletions);  // [service] said no, even in the event wait
    EXPECT_EQ(b.lateAnswerMs, 500);
    EXPECT_TRUE(b.verifyDeletions);
    // The options carry the place of the record number as offset and length, both copied from the
    // field whose role is "sequence".
    EXPECT_EQ(a.sequenceOffset, 1u);
    EXPECT_EQ(a.sequenceLength, 3u);

    // Nothing said: the default window, and verified only in the event wait.
    qztd::DeviceConfig plain;
    // The layout is empty here, so there is no sequence field either; a length of 0 is how the
    // options say so, as checked at the end.
    const auto polling = qztd::drainOptionsFor(plain, {}, qzt::WaitMode::Polling);
    const auto event = qztd::drainOptionsFor(plain, {}, qzt::WaitMode::Event);
    EXPECT_EQ(polling.lateAnswerMs, qzttools::kDefaultLateAnswerMs);
    EXPECT_FALSE(polling.verifyDeletions);
    EXPECT_TRUE(event.verifyDeletions);
    EXPECT_EQ(event.sequenceLength, 0u);
}

// Each case: text after a valid [store], the line and a word of the reason.
TEST(Config, RefusesWithLineAndReason) {
    struct Case {
        const char* text;
        int line;
        // Only a part of the reason, so the wording around it may change. An empty string is found
        // in every text, so the syntax error case checks the line alone.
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
        {"[service]\nlate_answer_ms = 10\n"
         "[[device]]\nname = \"a\"\naddress = \"10.0.0.1\"\nport = 1\n",
         4, "from 20 to 60000"},
        {"[[device]]\nname = \"a\"\naddress = \"10.0.0.1\"\nport = 1\nverify_deletions = \"yes\"\n",
         7, "true or false"},
        {"[[device]]\nname = \"a\"\naddress = \"10.0.0.1\"\nport = 1\n"
         "[[layout.field]]\nname = \"n\"\noffset = 0\ntype = \"number\"\nrole = \"id\"\n",
         11, "is not \"sequence\""},
        {"[[device]]\nname = \"a\"\naddress = \"10.0.0.1\"\nport = 1\n"
         "[[layout.field]]\nname = \"n\"\noffset = 0\ntype = \"bcd_time\"\nrole = \"sequence\"\n",
         11, "number or byte"},
        {"[[device]]\nname = \"a\"\naddress = \"10.0.0.1\"\nport = 1\n"
         "[[layout.field]]\nname = \"n\"\noffset = 0\ntype = \"byte\"\nrole = \"sequence\"\n"
         "[[layout.field]]\nname = \"m\"\noffset = 1\ntype = \"byte\"\nrole = \"sequence\"\n",
         16, "only one field"},
        {"[[device]\n", 3, ""},  // TOML syntax error: the parser's line
        {"", 0, "no [[device]]"},
    };
    for (const auto& c : cases) {
        std::string text = std::string("[store]\nurl = \"sqlite://r.db\"\n") + c.text;
        qztd::Config config;
        std::vector<qztd::ConfigError> errors;
        EXPECT_FALSE(qztd::parseConfig(text, config, errors)) << c.text;
        // Guards errors[0] below: a refusal that reported no reason would otherwise read from an
        // empty vector.
        ASSERT_FALSE(errors.empty()) << c.text;
        EXPECT_EQ(errors[0].line, c.line) << c.text << ": " << errors[0].reason;
        EXPECT_NE(errors[0].reason.find(c.reason), std::string::npos) << errors[0].reason;
    }
}

TEST(Config, RefusesAStoreItCannotUse) {
    // Refused are an unknown scheme, a sqlite URL with no path, a bare file name, and a PostgreSQL
    // URL carrying a password, whether before the "@" or among the query parameters.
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
    // The counterpart to the refusals: a PostgreSQL URL with user, port and sslmode but no
    // password is accepted, so it is the password that gets the others refused.
    qztd::Config config;
    std::vector<qztd::ConfigError> errors;
    EXPECT_TRUE(
        qztd::parseConfig("[store]\nurl = \"postgresql://qztd@db:5432/parking?sslmode=require\"\n"
                          "[[device]]\nname = \"a\"\naddress = \"10.0.0.1\"\nport = 1\n",
                          config, errors));
}

// A misspelt table would switch its part off without a word: every table and
// key must be one that a part of qztd declares.
TEST(Config, RefusesTablesAndKeysNoPartDeclares) {
    qztd::registerParts();
    // A complete, valid config, so that any error comes from the text added to it. It ends with
    // the [[device]] table still open, which is why each case begins with a table header of its
    // own.
    const std::string head =
        "[store]\nurl = \"sqlite://r.db\"\n[[device]]\nname = \"a\"\naddress = \"10.0.0.1\"\n"
        "port = 1\n";
    struct Case {
        const char* text;  // after `head` (lines 1 to 6)
        int line;
        const char* reason;
    } cases[] = {
        {"[htp]\nlisten = \"127.0.0.1:8080\"\n", 7, "unknown table [htp] (did you mean [http]?)"},
        {"[[devices]]\nname = \"b\"\n", 7, "unknown table [[devices]] (did you mean [[device]]?)"},
        {"[frobnicate]\nx = 1\n", 7, "unknown table [frobnicate]"},
        {"[http]\nlisten = \"127.0.0.1:8080\"\ntoken_file = \"/etc/t\"\n", 9,
         "unknown key \"token_file\" in [http]"},
        {"[[board]]\nname = \"b\"\naddress = \"10.0.0.9\"\nport = 1\nstaton = 2\n", 11,
         "unknown key \"staton\" in [[board]]"},
        {"[service]\nstatus_second = 5\n", 8, "unknown key \"status_second\" in [service]"},
        {"[layout]\nfeild = 1\n", 8, "unknown key \"feild\" in [layout]"},
    };
    for (const auto& c : cases) {
        qztd::Config config;
        std::vector<qztd::ConfigError> errors;
        EXPECT_FALSE(qztd::parseConfig(head + c.text, config, errors)) << c.text;
        // Exactly one error: the keys inside an unknown table, such as x under [frobnicate], must
        // not be reported on top of the table itself.
        ASSERT_EQ(errors.size(), 1u) << c.text << ": " << errors[0].reason;
        EXPECT_EQ(errors[0].line, c.line) << c.text;
        // Compared in full, unlike the test above, so that the suggestion is checked too. It must
        // be there for the near misses "htp" and "devices", and absent for "frobnicate", which
        // resembles no declared table.
        EXPECT_EQ(errors[0].reason, c.reason);
    }

    // A table that a part declares is accepted, with exactly its keys; the
    // summary of `qztd check` counts it.
    qztd::declareConfigTable({"test_zone",
                              qztd::ConfigTableKind::ArrayOfTables,
                              "a zone of the test",
                              "test zones",
                              {{"name", "its name"}}});
    qztd::Config config;
    std::vector<qztd::ConfigError> errors;
    // Two [[test_zone]] tables, so that the summary has something to count beyond a single entry.
    std::string text = head + "[[test_zone]]\nname = \"z1\"\n[[test_zone]]\nname = \"z2\"\n" +
                       "[http]\nlisten = \"127.0.0.1:8080\"\n";
    EXPECT_TRUE(qztd::parseConfig(text, config, errors)) << errors[0].reason;
    // An array of tables appears as its label and the number of entries, a plain table such as
    // [http] as its label alone. "test zones" is the label given in the declaration above.
    EXPECT_EQ(qztd::configSummary(config.document), "devices: 1, HTTP API, test zones: 2");
    // Keys another part adds to a table it does not own are accepted too.
    qztd::declareConfigTable({"service",
                              qztd::ConfigTableKind::Unspecified,
                              "",
                              "",
                              {{"test_setting", "a key of the test"}}});
    // The same head with [service] would fail with an unknown key had the declaration just above
    // replaced the table's keys or been ignored.
    EXPECT_TRUE(qztd::parseConfig(head + "[service]\ntest_setting = 1\n", config, errors));
    // The text is roff, the markup of manual pages, where .B sets a word in bold. Finding the key
    // there shows that a declaration feeds the documentation as well as the check.
    EXPECT_NE(qztd::configKeysRoff().find(".B test_setting\n"), std::string::npos);
    // The heading follows the declared kind: double brackets for an array of tables.
    EXPECT_EQ(qztd::configTableHeading("test_zone"), "[[test_zone]]");
}

// Another part of qztd validates its own table through the same check.
TEST(Config, RegisteredChecksSeeTheWholeDocument) {
    // kGood is the base text here as well, so its [http] and [[board]] must be declared first.
    qztd::registerParts();
    qztd::declareConfigTable(
        {"test_check", qztd::ConfigTableKind::Table, "", "", {{"level", "a level"}}});
    // Nothing in this test takes the check out again, so it has to stay silent for documents of
    // other tests that may be parsed later in the same process.
    qztd::addConfigCheck([](const toml::table& doc, std::vector<qztd::ConfigError>& errors) {
        const toml::node* level = doc.at_path("test_check.level").node();
        // The node is null when the document has no test_check table or no level in it. A level
        // that is not a string falls back to the empty string and so passes this check.
        if (level && level->value_or(std::string()) == "everywhere") {
            errors.push_back({static_cast<int>(level->source().begin.line), "bad level"});
        }
    });
    std::string text = std::string(kGood) + "\n[test_check]\nlevel = \"low\"\n";
    qztd::Config ok;
    std::vector<qztd::ConfigError> errors;
    EXPECT_TRUE(qztd::parseConfig(text, ok, errors)) << errors[0].reason;
    // 5 is the length of "low" with its two quotes. The replacement stays on the same line, so the
    // line number holds.
    text.replace(text.find("\"low\""), 5, "\"everywhere\"");
    qztd::Config bad;
    EXPECT_FALSE(qztd::parseConfig(text, bad, errors));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].line, 36);
    // The form is file, line and reason with colons between, as compilers print it, so editors can
    // jump to the place.
    EXPECT_EQ(qztd::formatConfigError("q.toml", errors[0]), "q.toml:36: bad level");
}

TEST(DecodeFields, ReadsEachTypeAndLeavesOutWhatDoesNotFit) {
    using T = qztd::FieldSpec::Type;
    // Each entry gives name, offset and length in bytes, then the type. Byte 11 belongs to no
    // field, so the layout also shows that gaps are allowed.
    std::vector<qztd::FieldSpec> layout = {
        {"card", 0, 4, T::Number, 0},    {"event", 4, 1, T::Byte, 0},
        {"at", 5, 6, T::BcdTime, 0},     {"fee", 12, 3, T::BcdAmount, 0},
        {"beyond", 15, 2, T::Number, 0},  // runs past the record's end
    };
    // 32 hex digits make a record of 16 bytes, numbered 0 to 15. "beyond" would need bytes 15 and
    // 16, one more than there is.
    auto f = qztd::decodeFields(layout, "00A1B2C3022612242232400200060001");
    // A field without a value keeps its place in the result, so the indexes match those of the
    // layout.
    ASSERT_EQ(f.size(), 5u);
    // Numbers are read with the highest byte first: 00 A1 B2 C3 becomes 0x00A1B2C3.
    EXPECT_EQ(std::get<uint64_t>(f[0].value), 0x00A1B2C3u);
    EXPECT_EQ(std::get<uint64_t>(f[1].value), 2u);
    // Bytes 5 to 10 are 26 12 24 22 32 40: each is two decimal digits, in the order year, month,
    // day, hour, minute, second, with the year counted from 2000.
    EXPECT_EQ(std::get<std::string>(f[2].value), "2026-12-24T22:32:40");
    // Bytes 12 to 14 are 00 06 00, read as the decimal digits 000600, so 600. Read as a plain
    // binary number they would give 1536.
    EXPECT_EQ(std::get<uint64_t>(f[3].value), 600u);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(f[4].value));

    // Not BCD, and an impossible date: no value rather than a wrong one.
    auto g = qztd::decodeFields(layout, "00A1B2C3022613322232400200A60001");
    // The month is 13 and the day 32, all valid BCD digits, so it is the calendar check that
    // rejects them.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(g[2].value));
    // The amount is now 00 A6 00, and A is not a decimal digit.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(g[3].value));
}

}  // namespace

namespace {

// A config whose [[layout.field]] tables and further sections are `tail`.
std::string withLayout(const std::string& tail) {
    return "[store]\nurl = \"sqlite:///tmp/r.db\"\n"                   // 1-2
           "[[device]]\nname = \"lane-1\"\naddress = \"127.0.0.1\"\n"  // 3-5
           "port = 5000\n" +                                           // 6
           tail;                                                       // from line 7
}

// The numbers on the right are lines of the finished config, after the six that withLayout() puts
// in front. The refusal cases below replace pieces of this text by searching for them, so a change
// here can move their lines or make a search miss.
const char kShownLayout[] =
    "[service]\ntimezone = \"Europe/Berlin\"\n"                                       // 7-8
    "[[layout.field]]\nname = \"card\"\noffset = 0\nlength = 4\ntype = \"number\"\n"  // 9-13
    "format = \"hex\"\n"                                                              // 14
    "[[layout.field]]\nname = \"event\"\noffset = 4\ntype = \"byte\"\n"               // 15-18
    "labels = { 1 = \"entry\", 2 = \"exit\", 3 = \"refused\" }\n"                     // 19
    "[[layout.field]]\nname = \"passed_at\"\noffset = 5\ntype = \"bcd_time\"\n"       // 20-23
    "[[layout.field]]\nname = \"fee\"\noffset = 12\nlength = 3\n"                     // 24-27
    "type = \"bcd_amount\"\nscale = 2\n"                                              // 28-29
    "[stats]\ncount_by = \"event\"\nsum = \"fee\"\n";                                 // 30-32

}  // namespace

// The base text must be valid as it stands. Otherwise the refusals in the next test could come
// from the base and not from the piece they replace.
TEST(Config, ReadsHowFieldsAreShownAndCounted) {
    qztd::Config c;
    std::vector<qztd::ConfigError> errors;
    ASSERT_TRUE(qztd::parseConfig(withLayout(kShownLayout), c, errors)) << errors[0].reason;
    EXPECT_EQ(c.timezone, "Europe/Berlin");
    EXPECT_EQ(c.layout[0].presentation.format, qzttools::NumberFormat::Hex);
    // TOML keys are text, but the labels are looked up by number, so the key 2 has been converted
    // while parsing.
    EXPECT_EQ(c.layout[1].presentation.labels.at(2), "exit");
    EXPECT_EQ(c.layout[3].presentation.scale, 2);
    EXPECT_EQ(c.statsCountBy, "event");
    EXPECT_EQ(c.statsSum, "fee");
}

// Each faulty line is refused with its line number and a reason naming the fault.
TEST(Config, RefusesPresentationKeysThatDoNotFitTheField) {
    struct Case {
        // The first match is the one replaced, and there must be one: find() would otherwise
        // return npos and replace() throw std::out_of_range.
        const char* from;  // text of kShownLayout replaced ...
        const char* to;    // ... by this
        int line;
        const char* reason;
    };
    // In the "wide" case the field is declared after the [stats] table that names it, yet the
    // complaint is about its 8 bytes and not about an unknown field. So [stats] has to be checked
    // once the whole layout is known.
    const Case cases[] = {
        {"\"Europe/Berlin\"", "\"Europe/Atlantis\"", 8, "not known to the zone database"},
        {"timezone = \"Europe/Berlin\"", "timezone = 1", 8, "IANA time zone name"},
        {"format = \"hex\"", "format = \"octal\"", 14, "\"hex\" or \"decimal\""},
        {"format = \"hex\"", "format = \"hex\"\nscale = 1", 14, "does not go with a \"scale\""},
        {"type = \"bcd_time\"", "type = \"bcd_time\"\nscale = 1", 24, "bcd_time field"},
        {"type = \"bcd_time\"", "type = \"bcd_time\"\nlabels = { 1 = \"a\" }", 24,
         "\"labels\" does not go with a bcd_time"},
        {"scale = 2", "labels = { 1 = \"x\" }", 29, "does not go with a bcd_amount"},
        {"scale = 2", "scale = 13", 29, "from 0 to 12"},
        {"3 = \"refused\"", "256 = \"refused\"", 19, "from 0 to 255"},
        {"3 = \"refused\"", "3 = \"exit\"", 19, "\"exit\" of field \"event\" used twice"},
        {"3 = \"refused\"", "3 = \"42\"", 19, "not a number"},
        {"count_by = \"event\"", "count_by = \"fee\"", 31, "bcd_amount field"},
        {"count_by = \"event\"", "count_by = \"plate\"", 31, "not a [[layout.field]]"},
        {"sum = \"fee\"", "sum = \"passed_at\"", 32, "bcd_time field"},
        {"sum = \"fee\"", "sum = \"event\"", 32, "field of codes"},
        {"sum = \"fee\"",
         "sum = \"wide\"\n[[layout.field]]\nname = \"wide\"\noffset = 15\nlength = 8\n"
         "type = \"number\"",
         32, "an 8-byte number field"},
        {"sum = \"fee\"", "total = \"fee\"", 32, "unknown key \"total\" in [stats]"},
        {"name = \"passed_at\"", "name = \"event_text\"", 20, "display text of \"event\""},
    };
    for (const auto& c : cases) {
        // Adds the replacement text to any failure in this round, as the assertions below do not
        // name the case themselves.
        SCOPED_TRACE(c.to);
        std::string text = kShownLayout;
        text.replace(text.find(c.from), std::string(c.from).size(), c.to);
        qztd::Config config;
        std::vector<qztd::ConfigError> errors;
        ASSERT_FALSE(qztd::parseConfig(withLayout(text), config, errors));
        ASSERT_EQ(errors.size(), 1u) << errors[0].reason << " / " << errors[1].reason;
        EXPECT_EQ(errors[0].line, c.line) << errors[0].reason;
        EXPECT_NE(errors[0].reason.find(c.reason), std::string::npos) << errors[0].reason;
    }
}

namespace {

// Relative store paths land in systemd's state folder, never in "/".
TEST(StateFolder, RelativePathsGoToTheStateDirectory) {
    // STATE_DIRECTORY may list several folders separated by colons; the first is used. An absolute
    // path is left as it is, and so is a relative one when the variable is unset or empty.
    struct Case {
        const char* env;  // nullptr: unset
        const char* path;
        const char* expected;
    };
    const Case cases[] = {
        {"/var/lib/qztd", "records.db", "/var/lib/qztd/records.db"},
        {"/var/lib/qztd:/var/lib/other", "sub/records.db", "/var/lib/qztd/sub/records.db"},
        {"/var/lib/qztd", "/srv/records.db", "/srv/records.db"},
        {nullptr, "records.db", "records.db"},
        {"", "records.db", "records.db"},
    };
    for (const auto& c : cases) {
        if (c.env == nullptr) {
            // The case before may have left the variable set, so it has to be removed and not just
            // left alone.
            unsetenv("STATE_DIRECTORY");
        } else {
            // The last argument, 1, lets setenv() overwrite the value of the previous case; with 0
            // the old one would stay.
            setenv("STATE_DIRECTORY", c.env, 1);
        }
        EXPECT_EQ(qztd::inStateFolder(c.path), c.expected) << (c.env ? c.env : "unset");
    }
    // The environment belongs to the whole process, so later tests would otherwise see the folder
    // of the last case.
    unsetenv("STATE_DIRECTORY");
}

}  // namespace

namespace {

// [service] id becomes an MQTT topic level and a client id: checked, and the
// host name when absent.
TEST(Config, CollectorIdIsATopicLevelOrTheHostName) {
    const std::string head = "[store]\nurl = \"sqlite://r.db\"\n[service]\n";
    const std::string device = "[[device]]\nname = \"a\"\naddress = \"10.0.0.1\"\nport = 1\n";
    std::vector<qztd::ConfigError> errors;
    qztd::Config given;
    ASSERT_TRUE(qztd::parseConfig(head + "id = \"gate-a.2_b\"\n" + device, given, errors));
    EXPECT_EQ(given.collectorId, "gate-a.2_b");
    qztd::Config absent;
    ASSERT_TRUE(qztd::parseConfig(head + device, absent, errors));
    EXPECT_EQ(absent.collectorId, qztd::defaultCollectorId());
    // The fallback has to meet the same rule as a written id, since it is used in the same places.
    EXPECT_TRUE(qztd::isValidCollectorId(absent.collectorId)) << absent.collectorId;

    // Raw TOML values, quotes included, so the bare 3 tests the wrong type. "/" separates MQTT
    // topic levels and "+" and "#" are wildcards, so none may occur in an id. The last value is 65
    // characters long, which is too many.
    const std::vector<std::string> refused = {
        "\"\"", "\"a/b\"", "\"a+\"", "\"#\"", "\"a b\"", "3", "\"" + std::string(65, 'x') + "\""};
    for (const auto& bad : refused) {
        qztd::Config c;
        errors.clear();
        EXPECT_FALSE(qztd::parseConfig(head + "id = " + bad + "\n" + device, c, errors)) << bad;
        ASSERT_FALSE(errors.empty()) << bad;
        EXPECT_EQ(errors[0].line, 4) << bad;
    }
}

}  // namespace
