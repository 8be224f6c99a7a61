// Layout numbers through the HTTP API, the event stream and MQTT: qztd with a
// PostgreSQL store and a mosquitto broker, the simulator's queue loaded with
// records whose bytes reach every width from 1 to 8 and amounts of up to 18
// digits.  Every value must equal what its bytes say.
#include <gtest/gtest.h>
#include <httplib.h>
#include <libpq-fe.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "collector_support.h"
#include "harness.h"

using namespace gwtest;
using nlohmann::json;

namespace {

struct Field {
    std::string name;
    size_t offset;
    size_t length;
    bool bcd;
};

// Every width of number at the record's start (card, event, then the BCD
// time), a number inside the record, and packed BCD amounts of 6, 10 and 18
// digits (the last spans the time, the lane and the fee).
std::vector<Field> layout() {
    std::vector<Field> out;
    for (size_t n = 1; n <= 8; ++n) {
        out.push_back({"n" + std::to_string(n), 0, n, false});
    }
    out.push_back({"inner", 4, 8, false});
    out.push_back({"fee", 12, 3, true});
    out.push_back({"amount10", 10, 5, true});
    out.push_back({"amount18", 5, 9, true});
    return out;
}

// What the bytes say: an integer up to 2^53, above it the digits as text,
// null for BCD that is not BCD.
json expected(const std::string& hex, const Field& f) {
    std::string digits;
    uint64_t value = 0;
    for (size_t i = 0; i < f.length; ++i) {
        unsigned byte =
            static_cast<unsigned>(std::stoul(hex.substr((f.offset + i) * 2, 2), nullptr, 16));
        if (f.bcd) {
            if ((byte >> 4) > 9 || (byte & 15) > 9) {
                return nullptr;
            }
            digits += static_cast<char>('0' + (byte >> 4));
            digits += static_cast<char>('0' + (byte & 15));
        } else {
            value = value << 8 | byte;
        }
    }
    if (f.bcd) {
        value = std::stoull(digits);
    }
    if (value <= (uint64_t{1} << 53)) {
        return value;
    }
    return std::to_string(value);
}

void expectExact(const json& record, const std::string& where) {
    const std::string hex = record.at("payload");
    for (const auto& f : layout()) {
        const json& got = record.at(f.name);
        EXPECT_EQ(got, expected(hex, f)) << where << " " << f.name << " of " << hex;
        EXPECT_FALSE(got.is_number_float()) << where << " " << f.name;
    }
}

// Records: card, event, time (BCD), lane, fee (BCD), card type.
const std::vector<std::string> kRecords = {
    "FFFFFFFF"
    "FF"
    "260101060000"
    "99"
    "999999"
    "FF",  // 8 bytes >= 2^63, 18 digits
    "00200000"
    "00"
    "260101060001"
    "01"
    "000100"
    "01",  // 2^53 < n8 < 2^63
    "001FFFFF"
    "FF"
    "260101060002"
    "23"
    "530000"
    "02",  // n8 < 2^53
    "25000000"
    "01"
    "260101060003"
    "A0"
    "000600"
    "03",  // lane not BCD: amount18 null
    "80000000"
    "02"
    "991231235959"
    "00"
    "000000"
    "04",
};

}  // namespace

TEST(GatewayNumbers, EveryLayoutValueLeavesExactlyThroughApiStreamAndMqtt) {
    TempDir dir;
    qzttest::PgServer pg;
    ASSERT_TRUE(pg.running()) << pg.error();
    Broker broker(dir);
    MqttClient watcher(broker.port(), "qzt/test/records/#");
    ASSERT_TRUE(watcher.connected());

    const int simPort = freePort();
    std::ostringstream state;
    state << "qztsim-state 1\ncontroller " << simPort << " next 100\n";
    for (const auto& r : kRecords) {
        state << r << "\n";
    }
    writeFile(dir.file("sim.state"), state.str());
    qzttest::SimProcess sim({"--state", dir.file("sim.state")}, 1, {simPort});
    ASSERT_TRUE(sim.ready());

    std::ostringstream config;
    config << "[store]\nurl = \"" << pg.url() << "\"\n"
           << "[[device]]\nname = \"lane-1\"\naddress = \"127.0.0.1\"\nport = " << simPort
           << "\npoll_ms = 100\n";
    for (const auto& f : layout()) {
        config << "[[layout.field]]\nname = \"" << f.name << "\"\noffset = " << f.offset
               << "\nlength = " << f.length << "\ntype = \"" << (f.bcd ? "bcd_amount" : "number")
               << "\"\n";
    }
    config << "[mqtt]\nurl = \"mqtt://127.0.0.1:" << broker.port() << "\"\nsite = \"test\"\n"
           << "[http]\nlisten = \"127.0.0.1:0\"\n";
    Qztd qztd(dir, config.str());

    // The API.
    json page;
    auto recordsShown = [&](size_t n) {
        return waitUntil(
            [&] {
                httplib::Client client("127.0.0.1", qztd.httpPort());
                auto r = client.Get("/api/v1/records?limit=100");
                page = r ? json::parse(r->body, nullptr, false) : json();
                return page.is_object() && page["records"].size() == n;
            },
            15s);
    };
    ASSERT_TRUE(recordsShown(kRecords.size())) << qztd.log();

    // A controller's record cannot hold eight 0xFF bytes in a row (its time
    // is BCD), so the largest 8-byte value goes into the store as a row of
    // the lane with its fields as the layout decodes them: what leaves must
    // still be exact.
    const std::string widest = "FFFFFFFFFFFFFFFF9999999999999999";
    {
        std::string columns, values;
        for (const auto& f : layout()) {
            json v = expected(widest, f);
            columns += ", \"" + f.name + "\"";
            values += ", " + (v.is_null()     ? std::string("NULL")
                              : v.is_string() ? v.get<std::string>()
                                              : v.dump());
        }
        PGconn* c = PQconnectdb(pg.url().c_str());
        PGresult* r = PQexec(c, ("INSERT INTO records (device, payload, collected_at" + columns +
                                 ") VALUES ('lane-1', '" + widest + "', now()" + values + ")")
                                    .c_str());
        ASSERT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << PQerrorMessage(c);
        PQclear(r);
        PQfinish(c);
    }
    const size_t total = kRecords.size() + 1;
    ASSERT_TRUE(recordsShown(total)) << qztd.log();
    EXPECT_EQ(page["records"][kRecords.size()]["n8"], "18446744073709551615");
    for (size_t i = 0; i < total; ++i) {
        EXPECT_EQ(page["records"][i]["payload"], i < kRecords.size() ? kRecords[i] : widest);
        expectExact(page["records"][i], "api");
    }

    // The event stream's replay.
    std::vector<json> events;
    {
        httplib::Client client("127.0.0.1", qztd.httpPort());
        client.set_read_timeout(10, 0);
        std::string buffer;
        client.Get("/api/v1/records/stream?after=0", [&](const char* data, size_t size) {
            buffer.append(data, size);
            static const std::regex event(R"(event: record\ndata: ([^\n]*)\n\n)");
            std::smatch m;
            while (std::regex_search(buffer, m, event)) {
                events.push_back(json::parse(m[1].str()));
                buffer = m.suffix();
            }
            return events.size() < total;
        });
    }
    ASSERT_EQ(events.size(), total);
    for (const auto& e : events) {
        expectExact(e, "stream");
    }

    // MQTT.
    ASSERT_TRUE(
        waitUntil([&] { return watcher.on("qzt/test/records/lane-1").size() >= total; }, 10s));
    for (const auto& m : watcher.on("qzt/test/records/lane-1")) {
        expectExact(json::parse(m.payload), "mqtt");
    }
}
