// The console's routes over a large store: qztd on an SQLite file filled
// with 100,000 records beside its own writes, the CSV export streamed and
// read back by Python's csv module, paging newest first, and the site's hours
// and days across the clock changes of spring and autumn.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sqlite3.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "harness.h"

using namespace gwtest;
using nlohmann::json;

namespace {

constexpr int kRecords = 100000;
const char kQuoted[] = "lane-2, \"west\"";

const char kLayout[] = R"(
[service]
timezone = "Europe/Berlin"

[[layout.field]]
name = "card"
offset = 0
length = 4
type = "number"
format = "hex"

[[layout.field]]
name = "event"
offset = 4
type = "byte"
labels = { 1 = "entry", 2 = "exit" }

[[layout.field]]
name = "fee"
offset = 5
length = 3
type = "bcd_amount"
scale = 2

[stats]
count_by = "event"
sum = "fee"
)";

// Record i of the store: card i, an exit every second record with a fee of
// i % 10000 hundredths.
struct Made {
    std::string payload;
    int64_t card;
    int event;
    int64_t fee;
};
Made record(int i) {
    Made m{"", i, i % 2 == 0 ? 2 : 1, i % 2 == 0 ? i % 10000 : 0};
    char text[32];
    std::snprintf(text, sizeof text, "%08X%02X%06lld", static_cast<unsigned>(m.card), m.event,
                  static_cast<long long>(m.fee));
    m.payload = text;
    return m;
}

std::string utcText(int64_t seconds) {
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S.000Z", &tm);
    return text;
}

int64_t utcSeconds(int y, int mo, int d, int h, int mi) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    return static_cast<int64_t>(timegm(&tm));
}

// Rows written straight into the table qztd made (one transaction).
void fill(const std::string& db, const std::vector<std::pair<int64_t, int>>& rows) {
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
    sqlite3_busy_timeout(h, 5000);
    ASSERT_EQ(sqlite3_exec(h, "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(h,
                                 "INSERT INTO records (device, payload, collected_at, card, event, "
                                 "fee) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                                 -1, &s, nullptr),
              SQLITE_OK);
    for (const auto& [at, i] : rows) {
        Made m = record(i);
        const std::string when = utcText(at);
        // A device name with a comma and quotes: the CSV must quote it.
        sqlite3_bind_text(s, 1, i % 3 == 0 ? kQuoted : "lane-1", -1, SQLITE_STATIC);
        sqlite3_bind_text(s, 2, m.payload.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(s, 3, when.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(s, 4, m.card);
        sqlite3_bind_int64(s, 5, m.event);
        sqlite3_bind_int64(s, 6, m.fee);
        ASSERT_EQ(sqlite3_step(s), SQLITE_DONE);
        sqlite3_reset(s);
    }
    sqlite3_finalize(s);
    ASSERT_EQ(sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(h);
}

// The peak resident memory of a process, in KiB.
long peakKib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

json getJson(int port, const std::string& path, int& status) {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(30, 0);
    auto r = client.Get(path.c_str());
    status = r ? r->status : 0;
    return r ? json::parse(r->body, nullptr, false) : json();
}

class ConsoleApi : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string config = "[store]\nurl = \"sqlite://" + dir.file("records.db") +
                                   "\"\n[[device]]\nname = \"lane-1\"\naddress = \"127.0.0.1\"\n"
                                   "port = " +
                                   std::to_string(freePort()) +
                                   "\n[[device]]\nname = \"lane-2\"\naddress = \"127.0.0.1\"\n"
                                   "port = " +
                                   std::to_string(freePort()) +
                                   "\n[http]\nlisten = \"127.0.0.1:0\"\n" + kLayout;
        // qztd makes its tables, the rows go in, and qztd serves them.
        qztd = std::make_unique<Qztd>(dir, config);
        qztd->stop();
        std::vector<std::pair<int64_t, int>> rows;
        for (int i = 0; i < kRecords; ++i) {
            rows.emplace_back(kStart + i, i);
        }
        // Around the clock changes in Berlin: 02:00 -> 03:00 on 2027-03-28,
        // 03:00 -> 02:00 on 2027-10-31.
        rows.emplace_back(utcSeconds(2027, 3, 28, 0, 30), 1);   // 01:30+01:00
        rows.emplace_back(utcSeconds(2027, 3, 28, 1, 30), 2);   // 03:30+02:00
        rows.emplace_back(utcSeconds(2027, 10, 31, 0, 30), 3);  // 02:30+02:00
        rows.emplace_back(utcSeconds(2027, 10, 31, 1, 30), 4);  // 02:30+01:00
        fill(dir.file("records.db"), rows);
        qztd->start();
        port = qztd->httpPort();
    }

    const int64_t kStart = utcSeconds(2027, 1, 10, 0, 0);
    TempDir dir;
    std::unique_ptr<Qztd> qztd;
    int port = 0;
};

TEST_F(ConsoleApi, StreamsTheCsvOfOneHundredThousandRecords) {
    const long peakBefore = peakKib(qztd->pid());
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(60, 0);
    const std::string file = dir.file("export.csv");
    std::ofstream out(file, std::ios::binary);
    size_t lines = 0;
    std::string contentType;
    bool chunked = false;
    auto r = client.Get(
        "/api/v1/records.csv?from=2027-01-10T00:00:00Z&to=2027-01-12T00:00:00Z",
        [&](const httplib::Response& res) {
            contentType = res.get_header_value("Content-Type");
            chunked = res.get_header_value("Transfer-Encoding") == "chunked";
            return res.status == 200;
        },
        [&](const char* data, size_t size) {
            out.write(data, static_cast<std::streamsize>(size));
            for (size_t i = 0; i + 1 < size; ++i) {
                lines += data[i] == '\r' && data[i + 1] == '\n';
            }
            return true;
        });
    out.close();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(contentType.rfind("text/csv", 0), 0u) << contentType;
    EXPECT_TRUE(chunked);  // streamed, never built whole
    // Chunks may split a CRLF; the parse below is the count that matters.
    EXPECT_GE(lines + 50, static_cast<size_t>(kRecords + 1));
    // The service did not hold the export in memory (the limit is generous).
    // Under the sanitizers freed memory waits in a quarantine, so only a plain
    // build can tell; bench/console_bench measures it over a million rows.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_LT(peakKib(qztd->pid()) - peakBefore, 50 * 1024);
#else
    (void)peakBefore;
#endif

    // Python's csv module reads it: a header and one row per record, each of 6 cells.
    const std::string script =
        "import csv, json, sys\n"
        "rows = list(csv.reader(open(sys.argv[1], newline='')))\n"
        "print(json.dumps({'count': len(rows), 'widths': sorted({len(r) for r in rows}),"
        " 'header': rows[0], 'row': rows[12346]}))\n";
    writeFile(dir.file("read.py"), script);
    const std::string command = "python3 " + dir.file("read.py") + " " + file;
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string answer;
    char buffer[4096];
    while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) {
        answer.append(buffer, n);
    }
    ASSERT_EQ(pclose(pipe), 0) << answer;
    json parsed = json::parse(answer);
    EXPECT_EQ(parsed["count"], kRecords + 1);
    EXPECT_EQ(parsed["widths"], json::array({7}));
    EXPECT_EQ(parsed["header"],
              json::array({"id", "device", "collected_at", "card", "event", "fee", "payload"}));
    // Record 12345: its site time, hex card, label and money in display form.
    EXPECT_EQ(parsed["row"], json::array({"12346", kQuoted, "2027-01-10T04:25:45+01:00", "00003039",
                                          "entry", "0.00", record(12345).payload}))
        << "row 12346 holds record 12345, a multiple of 3";
}

TEST_F(ConsoleApi, PagesNewestFirstThroughASearch) {
    // 5000 records of the window, 2500 of them exits, pages of 1000 from the newest.
    const std::string filter =
        "/api/v1/records?event=exit&from=2027-01-10T01:00:00%2B01:00"
        "&to=2027-01-10T01:23:20Z&limit=1000";
    std::vector<int64_t> ids;
    int64_t before = 0;
    for (int page = 0; page < 10; ++page) {
        int status = 0;
        json body = getJson(
            port,
            filter + (before ? "&before=" + std::to_string(before) : std::string("&order=newest")),
            status);
        ASSERT_EQ(status, 200) << body;
        for (const auto& r : body["records"]) {
            ids.push_back(r["id"]);
            EXPECT_EQ(r["event_text"], "exit");
        }
        if (body["records"].size() < 1000) {
            break;
        }
        before = body["next_before"];
    }
    ASSERT_EQ(ids.size(), 2500u);
    for (size_t i = 1; i < ids.size(); ++i) {
        ASSERT_GT(ids[i - 1], ids[i]);
    }
    EXPECT_EQ(ids.front(), 4999);  // record 4998, the last exit before 01:23:20Z
    EXPECT_EQ(ids.back(), 1);
}

TEST_F(ConsoleApi, CountsTheSitesHoursAndDaysAcrossTheClockChanges) {
    struct Case {
        const char* query;
        std::vector<std::string> starts;
        std::vector<int64_t> counts;
    };
    const Case cases[] = {
        // Spring: 02:00 never happens; the hours after it are +02:00.
        {"bucket=hour&from=2027-03-28&to=2027-03-29",
         {"2027-03-28T01:00:00+01:00", "2027-03-28T03:00:00+02:00"},
         {1, 1}},
        // The day of 23 hours is one bucket, from its midnight.
        {"bucket=day&from=2027-03-28&to=2027-03-29", {"2027-03-28T00:00:00+01:00"}, {2}},
        // Autumn: the repeated hour is two buckets, one per offset.
        {"bucket=hour&from=2027-10-31&to=2027-11-01",
         {"2027-10-31T02:00:00+02:00", "2027-10-31T02:00:00+01:00"},
         {1, 1}},
        // A time without an offset is the site's: 03:00 Berlin is 01:00 UTC.
        {"bucket=day&from=2027-03-28T03:00:00&to=2027-03-29", {"2027-03-28T00:00:00+01:00"}, {1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        int status = 0;
        json body = getJson(port, std::string("/api/v1/stats?") + c.query, status);
        ASSERT_EQ(status, 200) << body;
        EXPECT_EQ(body["timezone"], "Europe/Berlin");
        ASSERT_EQ(body["rows"].size(), c.starts.size()) << body;
        for (size_t i = 0; i < c.starts.size(); ++i) {
            EXPECT_EQ(body["rows"][i]["start"], c.starts[i]);
            EXPECT_EQ(body["rows"][i]["count"], c.counts[i]);
        }
    }

    // A day of the big window: counts by label and the sum of the fees,
    // computed here the same way.
    int status = 0;
    json day = getJson(port, "/api/v1/stats?bucket=day&from=2027-01-10&to=2027-01-11", status);
    ASSERT_EQ(status, 200);
    int64_t entries = 0, exits = 0, sum = 0;
    const int64_t dayEnd = utcSeconds(2027, 1, 10, 23, 0);  // midnight in Berlin
    for (int i = 0; i < kRecords && kStart + i < dayEnd; ++i) {
        Made m = record(i);
        (m.event == 2 ? exits : entries) += 1;
        sum += m.fee;
    }
    int64_t gotEntries = 0, gotExits = 0, gotSum = 0;
    for (const auto& row : day["rows"]) {
        gotEntries += row["counts"].value("entry", int64_t{0});
        gotExits += row["counts"].value("exit", int64_t{0});
        gotSum += row["sum"].get<int64_t>();
        EXPECT_EQ(row["start"], "2027-01-10T00:00:00+01:00");
    }
    EXPECT_EQ(gotEntries, entries);
    EXPECT_EQ(gotExits, exits);
    EXPECT_EQ(gotSum, sum);
    ASSERT_EQ(day["rows"].size(), 2u);  // lane-1 and the other
    EXPECT_EQ(day["rows"][0]["device"], "lane-1");
    const int64_t laneSum = day["rows"][0]["sum"];
    char sumText[32];
    std::snprintf(sumText, sizeof sumText, "%lld.%02lld", static_cast<long long>(laneSum / 100),
                  static_cast<long long>(laneSum % 100));
    EXPECT_EQ(day["rows"][0]["sum_text"], sumText);

    // Refusals name what is wrong.
    for (const char* bad : {"/api/v1/stats?bucket=week", "/api/v1/stats?time_field=fee",
                            "/api/v1/stats?from=yesterday", "/api/v1/records?card=XYZ",
                            "/api/v1/records.csv?plate=1"}) {
        json refused = getJson(port, bad, status);
        EXPECT_EQ(status, 400) << bad << " " << refused;
    }
    getJson(port, "/api/v1/records?device=lane-9", status);
    EXPECT_EQ(status, 404);
}

}  // namespace
