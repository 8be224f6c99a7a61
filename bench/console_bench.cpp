// The operator console over a million stored records: searches and counts
// through the store (SQLite, the indexes qztd makes), the same searches as
// HTTP requests to a running qztd, and the CSV export of all million rows
// streamed by qztd, with the growth of its resident memory.
//
// The store is made once per run in a temporary folder: qztd's own schema
// (Store::open), then a million rows of four lanes over 30 days written in
// one transaction.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "collector.h"
#include "record_query.h"

namespace {

constexpr int kRows = 1000000;
constexpr int64_t kStart = 1798761600;  // 2027-01-01T00:00:00Z
// Rows fill these 30 days evenly: 2,592,000 s over a million rows puts one every 2.592 s, about
// 33,333 a day. The dates written out as text in the queries further down lie inside this span, so
// they have to move along with kStart.
constexpr int64_t kSpan = 30 * 86400;

// State shared by all the benchmarks and built once by bench(). qztd stays -1 and port stays 0
// until startQztd has launched the server; main looks at qztd to tell whether there is a process
// to stop.
struct Bench {
    std::string dir;
    std::string db;
    std::vector<qztd::FieldSpec> layout;
    std::unique_ptr<qztd::Store> store;
    pid_t qztd = -1;
    int port = 0;
};

// The text has a fixed width, so comparing two of them as strings also orders them by time. kStart
// gives 2027-01-01T00:00:00.000Z; the fraction is constant because the input is whole seconds.
std::string utcText(int64_t seconds) {
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S.000Z", &tm);
    return text;
}

// Card of row i: a scrambled number, so a card's rows lie all over the table.
uint32_t cardOf(int i) {
    // This makes 250,000 cards of four rows each, the rows of one card 250,000 apart. The
    // multiplier is odd, so different indexes stay different after the cut to 32 bits: index 1
    // gives 9E3779B1 and index 2 gives 3C6EF362.
    return static_cast<uint32_t>((static_cast<uint64_t>(i % 250000) * 2654435761u) & 0xFFFFFFFFu);
}

// The fields cover a 16-byte record without gaps. They have to agree with the payload and column
// names that fill writes and with the layout.field tables that startQztd puts in the
// configuration; a change to one belongs in all three.
std::vector<qztd::FieldSpec> layout() {
    using T = qztd::FieldSpec::Type;
    std::vector<qztd::FieldSpec> fields = {
        {"card", 0, 4, T::Number, 0},       {"event", 4, 1, T::Byte, 0},
        {"passed_at", 5, 6, T::BcdTime, 0}, {"lane", 11, 1, T::Byte, 0},
        {"fee", 12, 3, T::BcdAmount, 0},    {"card_type", 15, 1, T::Byte, 0}};
    fields[0].presentation.format = qzttools::NumberFormat::Hex;
    fields[1].presentation.labels = {{1, "entry"}, {2, "exit"}, {3, "refused card"}};
    fields[4].presentation.scale = 2;
    return fields;
}

// Reads the peak resident set in KiB from the kernel's status file, or gives -1 when there is no
// such line, for instance because the process is gone. The value is a high-water mark, so it does
// not drop when memory is released.
long peakKib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

// Writes through its own SQLite connection, after Store::open has made the records table. One
// prepared statement serves all rows, and the single transaction spares a commit to disk for each
// of them.
void fill(const std::string& db) {
    sqlite3* h = nullptr;
    sqlite3_open(db.c_str(), &h);
    sqlite3_exec(h, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(
        h,
        "INSERT INTO records (device, payload, collected_at, card, event, passed_at, "
        "lane, fee, card_type) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
        -1, &s, nullptr);
    const char* lanes[] = {"lane-1", "lane-2", "lane-3", "lane-4"};
    for (int i = 0; i < kRows; ++i) {
        // Multiplying before dividing keeps the fractional spacing: row 1000 lands 2592 s after
        // kStart, at 00:43:12.
        const int64_t at = kStart + static_cast<int64_t>(i) * kSpan / kRows;
        const int lane = i % 4;
        // Every third row is an exit, 333,333 in all, and only exits carry a fee, from 0 to 4999
        // in hundredths. Event 3 has a label but does not occur in the data.
        const int event = i % 3 == 2 ? 2 : 1;
        const int fee = event == 2 ? i % 5000 : 0;
        std::string when = utcText(at);
        // Dropping ".000Z" leaves the form without a zone that the passed_at column holds and that
        // the query on that column has to use.
        std::string passed = when.substr(0, 19);
        char payload[40];
        // Builds the 16 bytes as 32 hex digits. The pointer offsets pick two digits each of year,
        // month, day, hour, minute and second, skipping the century. Row 2 gives 3C6EF362 02
        // 270101000005 03 000002 01, without the spaces.
        std::snprintf(payload, sizeof payload, "%08X%02X%.2s%.2s%.2s%.2s%.2s%.2s%02X%06d01",
                      cardOf(i), event, passed.c_str() + 2, passed.c_str() + 5, passed.c_str() + 8,
                      passed.c_str() + 11, passed.c_str() + 14, passed.c_str() + 17, lane + 1, fee);
        // The lane names are literals that outlive the statement, so SQLite may keep the pointer.
        // The other texts are rebuilt on each pass and must be copied, hence SQLITE_TRANSIENT.
        sqlite3_bind_text(s, 1, lanes[lane], -1, SQLITE_STATIC);
        sqlite3_bind_text(s, 2, payload, -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(s, 3, when.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(s, 4, cardOf(i));
        sqlite3_bind_int64(s, 5, event);
        sqlite3_bind_text(s, 6, passed.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(s, 7, lane + 1);
        sqlite3_bind_int64(s, 8, fee);
        sqlite3_bind_int64(s, 9, 1);
        sqlite3_step(s);
        // Makes the statement ready to run again. The old bindings survive a reset, but the next
        // pass replaces all nine.
        sqlite3_reset(s);
    }
    sqlite3_finalize(s);
    sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr);
    // Gathers the table statistics from which SQLite's planner chooses among indexes; it has to
    // follow the inserts to describe the full table.
    sqlite3_exec(h, "ANALYZE", nullptr, nullptr, nullptr);
    sqlite3_close(h);
}

Bench& bench() {
    // The first caller pays for making and filling the store. The benchmarks call bench() before
    // their timed loop, so that cost stays out of the results.
    static Bench* b = [] {
        auto* out = new Bench;
        char folder[] = "/tmp/qztconsole.XXXXXX";
        // mkdtemp writes the final name over the X characters, which is why the template is a
        // local array and not a pointer to a literal.
        out->dir = mkdtemp(folder);
        out->db = out->dir + "/records.db";
        out->layout = layout();
        std::string error;
        out->store = qztd::makeStore("sqlite://" + out->db, out->layout, error);
        if (!out->store || !out->store->open(error)) {
            std::fprintf(stderr, "store: %s\n", error.c_str());
            std::exit(1);
        }
        const auto began = std::chrono::steady_clock::now();
        fill(out->db);
        std::fprintf(
            stderr, "filled %d rows in %.1f s\n", kRows,
            std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
        return out;
    }();
    return *b;
}

// qztd serving the store (its lanes at ports nobody answers on).
void startQztd(Bench& b) {
    // The server is started once and shared by the HTTP benchmarks that follow.
    if (b.qztd > 0) {
        return;
    }
    const std::string config = b.dir + "/qztd.toml";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // qztd is started. Port 0 under [http] lets the system pick a free port, which is then read
    // from the log.
    std::ofstream(config) << "[store]\nurl = \"sqlite://" << b.db << "\"\n"
                          << "[service]\ntimezone = \"Europe/Berlin\"\n"
                          << "[[device]]\nname = \"lane-1\"\naddress = \"127.0.0.1\"\nport = 9\n"
                          << "[http]\nlisten = \"127.0.0.1:0\"\n"
                          << "[[layout.field]]\nname = \"card\"\noffset = 0\nlength = 4\n"
                             "type = \"number\"\nformat = \"hex\"\n"
                          << "[[layout.field]]\nname = \"event\"\noffset = 4\ntype = \"byte\"\n"
                             "labels = { 1 = \"entry\", 2 = \"exit\", 3 = \"refused card\" }\n"
                          << "[[layout.field]]\nname = \"passed_at\"\noffset = 5\n"
                             "type = \"bcd_time\"\n"
                          << "[[layout.field]]\nname = \"lane\"\noffset = 11\ntype = \"byte\"\n"
                          << "[[layout.field]]\nname = \"fee\"\noffset = 12\nlength = 3\n"
                             "type = \"bcd_amount\"\nscale = 2\n"
                          << "[[layout.field]]\nname = \"card_type\"\noffset = 15\n"
                             "type = \"byte\"\n"
                          << "[stats]\ncount_by = \"event\"\nsum = \"fee\"\n";
    const std::string log = b.dir + "/qztd.err";
    // The child sends stderr to the log polled below and drops stdout, which would mix with the
    // benchmark report. exec keeps the process id, so b.qztd is qztd itself for kill and peakKib.
    // If exec fails, _exit leaves without running the parent's exit handlers or flushing its
    // copied buffers.
    b.qztd = fork();
    if (b.qztd == 0) {
        freopen(log.c_str(), "w", stderr);
        freopen("/dev/null", "w", stdout);
        execl(QZT_BENCH_QZTD, QZT_BENCH_QZTD, "run", "--config", config.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    // Waits up to 200 times 50 ms, 10 s, for the log to name the port. The searched text is 20
    // characters long, so at + 20 is the first digit after the colon.
    for (int i = 0; i < 200 && b.port == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::ifstream in(log);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        size_t at = text.find("on http://127.0.0.1:");
        if (at != std::string::npos) {
            b.port = std::atoi(text.c_str() + at + 20);
        }
    }
    if (b.port == 0) {
        std::fprintf(stderr, "qztd did not serve\n");
        std::exit(1);
    }
}

// Each iteration starts with an empty vector, so building the result rows is part of the measured
// time. The counter shows the size of the last result.
void searchStore(benchmark::State& state, const qztd::RecordQuery& q) {
    Bench& b = bench();
    size_t found = 0;
    for (auto _ : state) {
        std::vector<qztd::StoredRecord> rows;
        std::string error;
        if (!b.store->search(q, rows, error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        found = rows.size();
    }
    state.counters["rows"] = static_cast<double>(found);
}

void BM_StoreSearchByCard(benchmark::State& state) {
    qztd::RecordQuery q;
    // Four rows hold this card: 123457, 373457, 623457 and 873457. BM_HttpSearchByCard asks for
    // the same card, so the two times can be compared.
    q.equal.push_back({"card", static_cast<uint64_t>(cardOf(123457))});
    q.newestFirst = true;
    searchStore(state, q);
}
BENCHMARK(BM_StoreSearchByCard)->Unit(benchmark::kMillisecond);

void BM_StoreSearchExitsOfADay(benchmark::State& state) {
    qztd::RecordQuery q;
    q.equal.push_back({"event", uint64_t{2}});
    // Day 10 after kStart is 2027-01-11. A third of its roughly 33,333 rows are exits, so about
    // 11,111 match.
    q.from = utcText(kStart + 10 * 86400);
    q.to = utcText(kStart + 11 * 86400);
    q.newestFirst = true;
    searchStore(state, q);
}
BENCHMARK(BM_StoreSearchExitsOfADay)->Unit(benchmark::kMillisecond);

void BM_StoreSearchLaneOnDeviceTime(benchmark::State& state) {
    qztd::RecordQuery q;
    q.device = "lane-3";
    // Bounds on passed_at carry no zone, like the stored text. One hour holds about 1,389 rows,
    // and a quarter of them, some 347, belong to lane-3.
    q.timeColumn = "passed_at";
    q.from = "2027-01-05T08:00:00";
    q.to = "2027-01-05T09:00:00";
    searchStore(state, q);
}
BENCHMARK(BM_StoreSearchLaneOnDeviceTime)->Unit(benchmark::kMillisecond);

void BM_StoreStatsHoursOfADay(benchmark::State& state) {
    Bench& b = bench();
    qztd::StatsQuery q;
    q.filter.from = utcText(kStart + 10 * 86400);
    q.filter.to = utcText(kStart + 11 * 86400);
    // One day cut into steps of 3600 s, so 24 hours; the bounds repeat those of the filter.
    q.stretches = {{kStart + 10 * 86400, kStart + 11 * 86400, 3600}};
    q.countBy = "event";
    q.sum = "fee";
    size_t cells = 0;
    for (auto _ : state) {
        std::vector<qztd::StatsCell> out;
        std::string error;
        if (!b.store->stats(q, out, error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        cells = out.size();
    }
    state.counters["cells"] = static_cast<double>(cells);
}
BENCHMARK(BM_StoreStatsHoursOfADay)->Unit(benchmark::kMillisecond);

void httpGet(benchmark::State& state, const std::string& path) {
    Bench& b = bench();
    startQztd(b);
    httplib::Client client("127.0.0.1", b.port);
    client.set_read_timeout(60, 0);
    size_t bytes = 0;
    for (auto _ : state) {
        auto r = client.Get(path.c_str());
        // The result is empty when no response came, so it is tested before its status is read.
        if (!r || r->status != 200) {
            state.SkipWithError("request failed");
            return;
        }
        bytes = r->body.size();
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_HttpSearchByCard(benchmark::State& state) {
    char card[16];
    std::snprintf(card, sizeof card, "%08x", cardOf(123457));
    httpGet(state, std::string("/api/v1/records?order=newest&card=") + card);
}
BENCHMARK(BM_HttpSearchByCard)->Unit(benchmark::kMillisecond);

void BM_HttpSearchExitsOfADay(benchmark::State& state) {
    httpGet(state, "/api/v1/records?event=exit&from=2027-01-11&to=2027-01-12&order=newest");
}
BENCHMARK(BM_HttpSearchExitsOfADay)->Unit(benchmark::kMillisecond);

void BM_HttpStatsRevenuePerDay(benchmark::State& state) {
    // The request names only the bucket and the range; what is counted and summed comes from the
    // [stats] table written by startQztd.
    httpGet(state, "/api/v1/stats?bucket=day&from=2027-01-01&to=2027-01-31");
}
BENCHMARK(BM_HttpStatsRevenuePerDay)->Unit(benchmark::kMillisecond);

// All million rows as CSV, streamed; rows per second and qztd's memory growth.
void BM_HttpExportAllCsv(benchmark::State& state) {
    Bench& b = bench();
    startQztd(b);
    httplib::Client client("127.0.0.1", b.port);
    client.set_read_timeout(300, 0);
    size_t lines = 0;
    size_t bytes = 0;
    // Taken before the export, so the difference shows only growth beyond the peak that startup
    // and earlier requests had already reached.
    const long before = peakKib(b.qztd);
    double seconds = 0;
    for (auto _ : state) {
        const auto began = std::chrono::steady_clock::now();
        lines = 0;
        bytes = 0;
        // The receiver gets the body piece by piece and only counts, so the benchmark does not
        // hold the CSV in memory. Returning true asks for the next piece.
        auto r = client.Get("/api/v1/records.csv", [&](const char* data, size_t size) {
            bytes += size;
            for (size_t i = 0; i < size; ++i) {
                lines += data[i] == '\n';
            }
            return true;
        });
        if (!r || r->status != 200) {
            state.SkipWithError("export failed");
            return;
        }
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    }
    // One line is taken off for the CSV header.
    state.counters["rows"] = static_cast<double>(lines - 1);
    state.counters["rows_per_s"] = static_cast<double>(lines - 1) / seconds;
    state.counters["MiB"] = static_cast<double>(bytes) / (1 << 20);
    state.counters["qztd_peak_growth_MiB"] = static_cast<double>(peakKib(b.qztd) - before) / 1024.0;
}
BENCHMARK(BM_HttpExportAllCsv)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    Bench& b = bench();
    // Order matters here: qztd is stopped and waited for, then the store is closed, and only then
    // is the folder holding their database removed. The exit code tells whether that removal
    // worked.
    if (b.qztd > 0) {
        kill(b.qztd, SIGTERM);
        waitpid(b.qztd, nullptr, 0);
    }
    b.store.reset();
    std::string command = "rm -rf '" + b.dir + "'";
    return std::system(command.c_str()) == 0 ? 0 : 1;
}
