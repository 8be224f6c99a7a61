// A whole site at full speed, beside the floors of this machine, in one run:
//
//  - qztd draining 1, 10, 100 and 1,000 simulated lanes (event wait, a
//    pre-loaded backlog) into SQLite and into PostgreSQL, against a plain
//    UDP client doing the same two exchanges per record with the same
//    simulator, against plain inserts into each store (one commit per
//    record and batched), and, for one lane, against a plain serial loop
//    (read, commit, delete);
//  - the HTTP API (requests per second, p50 and p99) at 1 and 64 keep-alive
//    connections while 100 lanes drain.
//
// Every figure is the median of QZT_BENCH_RUNS runs (default 3; the API and
// the 1,000 lanes run once).  The PostgreSQL part starts its own throwaway
// server on loopback as the tests do (fsync off, like them) and is skipped
// with a message when it cannot.  CPU figures are this process's (qztd or
// the floor), never the simulator's.
#include <httplib.h>
#include <libpq-fe.h>
#include <qztsdk/UdpTunnel.h>
#include <qztsdk/VokUdpObj.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "collector.h"
#include "collector_support.h"
#include "drain.h"
#include "support_peers.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Sums user and system time over all threads of this process. RUSAGE_SELF leaves out child
// processes, which is why the spawned simulator never shows up in the CPU figures.
double processCpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Text that is not a number makes atoi return 0, which the clamp turns into 1; a request for 100
// runs becomes 9.
int runs() {
    const char* v = std::getenv("QZT_BENCH_RUNS");
    int n = v ? std::atoi(v) : 3;
    return std::max(1, std::min(n, 9));
}

// Takes a copy because it sorts. With an even count it returns the upper of the two middle values:
// for four values that is index 2, the third smallest. An empty input gives 0, which the tables
// treat as no figure.
double median(std::vector<double> v) {
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// A drain or a floor: records per second and this process's CPU per record.
struct Rate {
    double perSecond = 0;
    double cpuMicros = 0;
    double perCommit = 0;  // records per commit (qztd only)
    // A default Rate has ok false, so returning {} is how the functions below report a failed run.
    bool ok = false;
};

// Failed runs are dropped, and the result is ok as long as one run succeeded. Each field gets its
// own median, so the rate and the CPU figure of one result may come from different runs.
Rate medianOf(const std::vector<Rate>& rs) {
    Rate out;
    std::vector<double> a, b, c;
    for (const auto& r : rs) {
        if (r.ok) {
            a.push_back(r.perSecond);
            b.push_back(r.cpuMicros);
            c.push_back(r.perCommit);
        }
    }
    out.ok = !a.empty();
    out.perSecond = median(a);
    out.cpuMicros = median(b);
    out.perCommit = median(c);
    return out;
}

// What is being measured, on stderr, so a slow step shows where it is.
void progress(const std::string& what) {
    std::fprintf(stderr, "site_bench: %s\n", what.c_str());
}

// Runs strictly one after the other, so that two measurements never compete for the machine.
Rate repeat(int n, const std::function<Rate()>& once) {
    std::vector<Rate> rs;
    for (int i = 0; i < n; ++i) {
        rs.push_back(once());
    }
    return medianOf(rs);
}

// qztsim with `controllers` controllers holding `passes` records each.
class Simulator {
public:
    Simulator(int controllers, int passes) {
        std::vector<std::string> argv{qzt_bench::simulatorPath(), "--duration", "900", "--passes",
                                      std::to_string(passes)};
        for (int i = 0; i < controllers; ++i) {
            argv.push_back("--controller");
            argv.push_back("0");
        }
        m_out = "sim.out";
        // The loop below takes a "ready" line in this file as proof that the new simulator is up,
        // so an old file would end the wait at once with ports nobody serves.
        unlink(m_out.c_str());  // never the last simulator's ports
        m_pid = qzttest::spawnProcess(argv, m_out, "sim.err");
        auto deadline = Clock::now() + std::chrono::seconds(60);
        // A failed spawn skips the wait, and a simulator that never gets ready ends it after 60
        // seconds. In both cases m_ports stays empty and ok() reports the failure to the caller.
        while (m_pid > 0 && Clock::now() < deadline) {
            std::ifstream in(m_out);
            std::string text((std::istreambuf_iterator<char>(in)), {});
            // The file is read again from its start on each pass, since it may have been caught
            // half written. The controller lines are expected ahead of this marker, so once it is
            // seen they are complete.
            if (text.find("ready\n") != std::string::npos) {
                std::istringstream lines(text);
                for (std::string kind, address;
                     lines >> kind && kind == "controller" && lines >> address;) {
                    m_ports.push_back(std::stoi(address.substr(address.find(':') + 1)));
                }
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ~Simulator() {
        if (m_pid > 0) {
            qzttest::stopProcess(m_pid, SIGTERM, std::chrono::seconds(10));
        }
    }
    // The destructor stops the process, so a copy would stop the same pid a second time.
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;
    const std::vector<int>& ports() const { return m_ports; }
    // Demands the exact number of ports, because the callers compute the expected record total
    // from the number of lanes they asked for.
    bool ok(int controllers) const { return static_cast<int>(m_ports.size()) == controllers; }

private:
    pid_t m_pid = -1;
    std::string m_out;
    std::vector<int> m_ports;
};

std::unique_ptr<CVokUdpObj> eventDevice(int port) {
    char ip[] = "127.0.0.1";
    auto device = std::make_unique<CVokUdpObj>(ip, static_cast<short>(port));
    auto* tunnel = new UdpTunnel("127.0.0.1", static_cast<short>(port));
    // The tunnel is opened and switched to event wait before the device gets it, so the first
    // exchange already runs in the mode being measured.
    tunnel->open();
    tunnel->setWaitMode(qzt::WaitMode::Event);
    device->setDataTunnel(tunnel);
    return device;
}

void removeDatabase(const std::string& db) {
    // The "-wal" and "-shm" files are SQLite's companions of a WAL database. Left behind, they
    // could be paired with the new file of the same name. A file that does not exist makes unlink
    // fail, which is harmless here.
    for (const char* suffix : {"", "-wal", "-shm", ".owners"}) {
        unlink((db + suffix).c_str());
    }
}

// ---------------------------------------------------------------- floors

// Each lane a thread with its own socket, reading and deleting until its
// controller is empty: the exchanges qztd makes, without a store (with
// `verify`, the record count before and after each deletion too).
Rate udpFloor(int lanes, int passes, bool verify) {
    // The simulator is started and its ports known before the clock starts, so its startup is not
    // part of the rate. Each call gets a new one with a full backlog, as a drained one has nothing
    // left to measure.
    Simulator sim(lanes, passes);
    if (!sim.ok(lanes)) {
        return {};
    }
    std::atomic<int64_t> done{0};
    const double cpu0 = processCpuSeconds();
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int port : sim.ports()) {
        // The port is captured by value because the loop variable changes while threads start.
        // Everything else is captured by reference and outlives the threads, which are joined
        // below.
        threads.emplace_back([&, port] {
            auto device = eventDevice(port);
            // The 20 extra passes leave room for failed reads, each of which uses up one attempt.
            // The bound also ends a lane whose reads keep failing and never report empty.
            for (int i = 0; i < passes + 20; ++i) {
                std::string payload;
                bool empty = false;
                // A false result means either an empty controller or a failed read, and `empty`
                // tells them apart: the first ends the lane, the second tries again.
                if (!qzttools::recordFromReadResult(device->park_readRecord(), payload, empty)) {
                    if (empty) {
                        break;
                    }
                    continue;
                }
                if (verify) {
                    device->park_getRecordCount();
                }
                // Only a deletion answered with "0" counts as a finished record, so a record whose
                // deletion failed does not raise the rate.
                if (device->park_deleteRecord() == "0") {
                    ++done;
                }
                if (verify) {
                    device->park_getRecordCount();
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    Rate r;
    // Taken after the last join, so the slowest lane sets the time for all of them.
    const double wall = seconds(Clock::now() - start);
    r.perSecond = static_cast<double>(done) / wall;
    // The lower bound of 1 avoids a division by zero when nothing was drained; r.ok is false in
    // that case.
    r.cpuMicros =
        (processCpuSeconds() - cpu0) * 1e6 / static_cast<double>(std::max<int64_t>(1, done));
    r.ok = done > 0;
    return r;
}

// The qztd schema with its pragmas and plain prepared statements.
class SqliteFloor {
public:
    explicit SqliteFloor(const std::string& db) {
        removeDatabase(db);
        sqlite3_open(db.c_str(), &m_db);
        // With synchronous=FULL in WAL mode each commit waits for the log to reach the disk. That
        // cost per commit is what the different batch sizes spread over more or fewer records.
        sqlite3_exec(m_db,
                     "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                     "CREATE TABLE records (id INTEGER PRIMARY KEY AUTOINCREMENT, device TEXT NOT "
                     "NULL, payload TEXT NOT NULL, collected_at TEXT NOT NULL);"
                     "CREATE INDEX records_device ON records(device, id);"
                     "CREATE TABLE devices (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, "
                     "last_payload TEXT NOT NULL DEFAULT '', last_record_id INTEGER);"
                     "INSERT INTO devices (name) VALUES ('lane');",
                     nullptr, nullptr, nullptr);
        // Prepared after the schema exists, since SQLite compiles a statement against existing
        // tables. If any setup step failed, the statement stays null, its step does not return
        // SQLITE_DONE and commit() reports false.
        sqlite3_prepare_v2(m_db,
                           "INSERT INTO records (device, payload, collected_at) VALUES ('lane', "
                           "?1, '2027-01-01T00:00:00.000Z')",
                           -1, &m_insert, nullptr);
        // Row 1 is the 'lane' device inserted above, the only one in this database.
        sqlite3_prepare_v2(m_db,
                           "UPDATE devices SET last_payload = ?1, last_record_id = ?2 WHERE id = 1",
                           -1, &m_update, nullptr);
    }
    ~SqliteFloor() {
        // Statements go before the connection, because sqlite3_close refuses to close while a
        // statement is still open. Finalizing a null statement does nothing.
        sqlite3_finalize(m_insert);
        sqlite3_finalize(m_update);
        sqlite3_close(m_db);
    }
    SqliteFloor(const SqliteFloor&) = delete;
    SqliteFloor& operator=(const SqliteFloor&) = delete;

    bool commit(const std::vector<std::string>& payloads) {
        // IMMEDIATE takes the write lock at the start instead of at the first insert.
        bool ok = sqlite3_exec(m_db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
        // After a failed step `ok` stays false and the remaining steps are skipped by the short
        // circuit. COMMIT is still sent so that the transaction does not stay open, and the caller
        // gets false.
        for (const auto& p : payloads) {
            sqlite3_bind_text(m_insert, 1, p.c_str(), -1, SQLITE_TRANSIENT);
            ok = ok && sqlite3_step(m_insert) == SQLITE_DONE;
            // A statement that has been stepped must be reset before it can be bound again for the
            // next payload.
            sqlite3_reset(m_insert);
            sqlite3_bind_text(m_update, 1, p.c_str(), -1, SQLITE_TRANSIENT);
            // Has to be read after this payload's insert and before the next one, as it returns
            // the most recent row id of the connection.
            sqlite3_bind_int64(m_update, 2, sqlite3_last_insert_rowid(m_db));
            ok = ok && sqlite3_step(m_update) == SQLITE_DONE;
            sqlite3_reset(m_update);
        }
        return sqlite3_exec(m_db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK && ok;
    }

private:
    sqlite3* m_db = nullptr;
    sqlite3_stmt* m_insert = nullptr;
    sqlite3_stmt* m_update = nullptr;
};

// Inserts for about `budget` seconds, `perCommit` records per commit.
Rate insertFloor(const std::function<bool(const std::vector<std::string>&)>& commit, int perCommit,
                 double budget) {
    // The batch is built before the clock starts, and the same one is committed each time, so only
    // the store is timed.
    std::vector<std::string> batch;
    for (int i = 0; i < perCommit; ++i) {
        batch.push_back("00112233445566778899AABBCCDDEEFF0011223344556677");
    }
    int64_t n = 0;
    const double cpu0 = processCpuSeconds();
    const auto start = Clock::now();
    // The budget is looked at between commits only, so the last commit may run past it. The rate
    // therefore divides by the time that really passed, not by `budget`.
    while (seconds(Clock::now() - start) < budget) {
        // One failed commit discards the whole run, rather than giving a rate for part of it.
        if (!commit(batch)) {
            return {};
        }
        n += perCommit;
    }
    Rate r;
    r.perSecond = static_cast<double>(n) / seconds(Clock::now() - start);
    r.cpuMicros = (processCpuSeconds() - cpu0) * 1e6 / static_cast<double>(n);
    r.perCommit = perCommit;
    r.ok = true;
    return r;
}

// One lane read, committed and deleted in series, with nothing else.
Rate serialLoop(int passes, const std::function<bool(const std::vector<std::string>&)>& commit) {
    Simulator sim(1, passes);
    if (!sim.ok(1)) {
        return {};
    }
    // Opening the device stays outside the timed part, unlike in udpFloor, where each lane opens
    // its own inside it.
    auto device = eventDevice(sim.ports()[0]);
    int64_t n = 0;
    const double cpu0 = processCpuSeconds();
    const auto start = Clock::now();
    // The same bound as in udpFloor: 20 spare attempts for failed reads, and an end even if the
    // controller never reports empty.
    for (int i = 0; i < passes + 20; ++i) {
        std::string payload;
        bool empty = false;
        if (!qzttools::recordFromReadResult(device->park_readRecord(), payload, empty)) {
            if (empty) {
                break;
            }
            continue;
        }
        // The commit must come before the deletion: a record deleted first would exist nowhere if
        // the commit then failed. Leaving here on failure keeps the record in the controller.
        if (!commit({payload})) {
            return {};
        }
        if (device->park_deleteRecord() == "0") {
            ++n;
        }
    }
    Rate r;
    r.perSecond = static_cast<double>(n) / seconds(Clock::now() - start);
    r.cpuMicros = (processCpuSeconds() - cpu0) * 1e6 / static_cast<double>(std::max<int64_t>(1, n));
    r.ok = n > 0;
    return r;
}

// The PostgreSQL floor: the qztd schema, one round trip per commit (a
// multi-statement query), `perCommit` records in it.
class PgFloor {
public:
    explicit PgFloor(const std::string& url) {
        m_conn = PQconnectdb(url.c_str());
        // All runs share one server, so the tables of the previous run are dropped first. The
        // floor_ prefix keeps them apart from the `records` and `devices` tables that freshPg
        // drops.
        exec(
            "DROP TABLE IF EXISTS floor_records; DROP TABLE IF EXISTS floor_devices;"
            "CREATE TABLE floor_records (id BIGSERIAL PRIMARY KEY, device TEXT NOT NULL, payload "
            "TEXT NOT NULL, collected_at TIMESTAMPTZ NOT NULL);"
            "CREATE INDEX ON floor_records(device, id);"
            "CREATE TABLE floor_devices (id SERIAL PRIMARY KEY, name TEXT NOT NULL UNIQUE, "
            "last_payload TEXT NOT NULL DEFAULT '', last_record_id BIGINT);"
            "INSERT INTO floor_devices (name) VALUES ('lane');");
    }
    ~PgFloor() { PQfinish(m_conn); }
    PgFloor(const PgFloor&) = delete;
    PgFloor& operator=(const PgFloor&) = delete;
    // Looks at the connection only. A schema that could not be created shows up later, as a
    // failing commit().
    bool ok() const { return PQstatus(m_conn) == CONNECTION_OK; }

    bool commit(const std::vector<std::string>& payloads) {
        std::string values;
        for (const auto& p : payloads) {
            // Two payloads A and B give ('lane', 'A', now()), ('lane', 'B', now()). With no
            // payloads the statement would be invalid SQL and commit() would return false;
            // insertFloor passes at least one.
            values += (values.empty() ? "('lane', '" : ", ('lane', '") + p + "', now())";
        }
        // The advisory lock is held until the transaction ends, so transactions taking the same
        // lock commit one at a time. The CTE hands the new rows to the update, which keeps the
        // highest id only: after inserting ids 11 to 20 the device points at 20.
        return exec(
            "BEGIN; SELECT pg_advisory_xact_lock(1, 0);"
            "WITH ins AS (INSERT INTO floor_records (device, payload, collected_at) VALUES " +
            values +
            " RETURNING id, payload) UPDATE floor_devices SET last_payload = l.payload, "
            "last_record_id = l.id FROM (SELECT id, payload FROM ins ORDER BY id DESC "
            "LIMIT 1) l WHERE floor_devices.id = 1; COMMIT;");
    }

private:
    bool exec(const std::string& sql) {
        // PQexec sends the whole string at once, stops at the first error and returns the result
        // of the last statement it ran. One status check therefore covers the full sequence.
        PGresult* r = PQexec(m_conn, sql.c_str());
        bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
        // Each result has to be cleared, even one that reports an error; a null result is accepted
        // too.
        PQclear(r);
        return ok;
    }
    PGconn* m_conn = nullptr;
};

// ---------------------------------------------------------------- qztd

qztd::Config siteConfig(const std::string& url, const std::vector<int>& ports, bool verify) {
    qztd::Config config;
    config.storeUrl = url;
    for (int port : ports) {
        qztd::DeviceConfig d;
        // The port makes the name unique, as each simulated controller has its own.
        d.name = "lane-" + std::to_string(port);
        d.address = "127.0.0.1";
        d.port = port;
        d.pollMs = 100;
        d.waitGiven = true;
        d.wait = qzt::WaitMode::Event;
        d.drain.verifyGiven = true;
        d.drain.verifyDeletions = verify;
        config.devices.push_back(d);
    }
    return config;
}

// qztd's collector in this process draining every lane's backlog, timed
// from its first commit (not from the claims, nor PostgreSQL's takeover
// grace before the first read) to its last.
Rate qztdDrain(const std::string& url, int lanes, int passes, bool verify,
               const std::function<void()>& freshStore) {
    Simulator sim(lanes, passes);
    if (!sim.ok(lanes)) {
        return {};
    }
    // Must run before the collector starts. Records of an earlier run would otherwise still be in
    // the store when this one opens it.
    freshStore();
    // QZT_BENCH_LOG=1 shows the collector's log on stderr.
    const bool showLog = std::getenv("QZT_BENCH_LOG") != nullptr;
    std::FILE* out = showLog ? stderr : std::fopen("/dev/null", "w");
    qztd::Logger log(false, out);
    // Widened before multiplying. 100 lanes of 150 records give 15,000 to wait for.
    const int64_t want = static_cast<int64_t>(lanes) * passes;
    Rate r;
    {
        qztd::Collector collector(siteConfig(url, sim.ports(), verify), log);
        std::string error;
        if (!collector.start(error)) {
            std::fprintf(stderr, "qztd: %s\n", error.c_str());
            if (!showLog) {
                std::fclose(out);
            }
            return {};
        }
        // One deadline for both waits below, so a drain that is slow to begin has less time left
        // to finish.
        const auto deadline = Clock::now() + std::chrono::seconds(120);
        qztd::StoreHealth first = collector.storeHealth();
        // Polled every 200 microseconds to catch the start closely. Several records may already be
        // stored when the first commit is noticed; they are subtracted from the total below.
        while (first.commits == 0 && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            first = collector.storeHealth();
        }
        const double cpu0 = processCpuSeconds();
        const auto start = Clock::now();
        int64_t stored = first.commits;
        // `commits` counts records, not transactions: it is compared with the number of records
        // expected, and divided by `batches` further down to get records per commit.
        while (stored < want && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            stored = collector.storeHealth().commits;
        }
        // Wall time and CPU are both read before stop(), so that shutting the collector down is
        // not charged to the drain.
        const double wall = seconds(Clock::now() - start);
        const double cpu = processCpuSeconds() - cpu0;
        const qztd::StoreHealth h = collector.storeHealth();
        collector.stop();
        // Leaves out what was stored before the clock started: if 8 of 3,000 records were there at
        // the first look, the rate is for 2,992.
        const int64_t timed = stored - first.commits;
        r.perSecond = static_cast<double>(timed) / wall;
        r.cpuMicros = cpu * 1e6 / static_cast<double>(std::max<int64_t>(1, timed));
        // Covers the whole drain, including the batches from before the clock started.
        r.perCommit = h.batches > 0 ? static_cast<double>(h.commits) / h.batches : 0;
        // Without `timed > 0` a drain that was over by the first look would pass as valid with a
        // rate of zero.
        r.ok = stored >= want && timed > 0;
        if (!r.ok) {
            std::fprintf(stderr, "site_bench: qztd stored %lld of %lld records in time\n",
                         static_cast<long long>(stored), static_cast<long long>(want));
        }
    }
    // The collector was destroyed at the end of the block above, before its log stream is closed
    // here. With QZT_BENCH_LOG the stream is stderr, which must stay open.
    if (!showLog) {
        std::fclose(out);
    }
    return r;
}

// Records per lane: enough for a second or more of draining at each size.
int passesFor(int lanes) {
    // In total that is 3,000, 6,000 and 15,000 records, and 30,000 for 1,000 lanes. Other sizes
    // given through QZT_BENCH_LANES take the default too, so 50 lanes drain 1,500 records.
    switch (lanes) {
        case 1:
            return 3000;
        case 10:
            return 600;
        case 100:
            return 150;
        default:
            return 30;
    }
}

std::string fmt(double v, int decimals = 0) {
    char b[64];
    std::snprintf(b, sizeof b, "%.*f", decimals, v);
    return b;
}

// Zero stands for a failed or missing rate, so it prints a dash instead of a misleading number or
// a division by zero. 3,000 against 4,000 prints 0.75.
std::string ratio(double a, double b) {
    return b > 0 && a > 0 ? fmt(a / b, 2) : "-";
}

// The insert floor at the batch size qztd reached (the nearest measured below).
size_t floorAt(double perCommit, const std::vector<int>& insertSizes) {
    // Picks the last size of which at least 70 percent was reached, so it can also be a size
    // slightly above. With sizes 1, 10 and 100, a figure of 6.5 gives index 0, 8 gives index 1
    // because 8 is at least 7, and 70 gives index 2. The sizes must be in ascending order; below
    // all thresholds the first one is used.
    size_t k = 0;
    for (size_t j = 0; j < insertSizes.size(); ++j) {
        if (perCommit >= insertSizes[j] * 0.7) {
            k = j;
        }
    }
    return k;
}

// One table line. In the PostgreSQL table the two UDP fields are copied from the SQLite row, and
// qztdVerify stays empty.
struct DrainRow {
    int lanes = 0;
    Rate qztd;        // verify_deletions = false: two exchanges per record
    Rate udp;         // the plain client, the same two exchanges
    Rate qztdVerify;  // verify_deletions = true: four exchanges per record
    Rate udpVerify;   // the plain client, the same four
};

void printDrainTable(const char* title, const std::vector<DrainRow>& rows,
                     const std::vector<Rate>& inserts, const std::vector<int>& insertSizes) {
    std::printf("\n%s\n", title);
    std::printf("%-5s | %9s %7s %7s | %9s %7s %6s | %13s %6s | %9s %9s %6s\n", "lanes", "qztd/s",
                "cpu us", "rec/cmt", "UDP/s", "cpu us", "ratio", "insert floor", "ratio",
                "verify/s", "UDP4/s", "ratio");
    for (const auto& r : rows) {
        // `inserts` and `insertSizes` run in parallel, so one index serves both. The column shows
        // the floor with its batch size, for example 5200@10.
        const size_t k = floorAt(r.qztd.perCommit, insertSizes);
        const double floor = inserts.empty() ? 0 : inserts[k].perSecond;
        const std::string at = fmt(floor) + "@" + std::to_string(insertSizes[k]);
        std::printf("%-5d | %9s %7s %7s | %9s %7s %6s | %13s %6s | %9s %9s %6s\n", r.lanes,
                    r.qztd.ok ? fmt(r.qztd.perSecond).c_str() : "failed",
                    fmt(r.qztd.cpuMicros).c_str(), fmt(r.qztd.perCommit, 1).c_str(),
                    fmt(r.udp.perSecond).c_str(), fmt(r.udp.cpuMicros).c_str(),
                    ratio(r.qztd.perSecond, r.udp.perSecond).c_str(), at.c_str(),
                    ratio(r.qztd.perSecond, floor).c_str(),
                    r.qztdVerify.ok ? fmt(r.qztdVerify.perSecond).c_str() : "-",
                    r.udpVerify.ok ? fmt(r.udpVerify.perSecond).c_str() : "-",
                    ratio(r.qztdVerify.perSecond, r.udpVerify.perSecond).c_str());
    }
    std::printf(
        "qztd/s, cpu us, rec/cmt: qztd with verify_deletions = false (two exchanges per "
        "record): records/s, its CPU per record, records per commit; UDP/s, cpu us: "
        "a plain client doing the same exchanges, its CPU per record; insert floor: plain inserts "
        "at that many "
        "records per commit; verify/s, UDP4/s: the same with verify_deletions = true "
        "(four exchanges per record)\n");
}

// ---------------------------------------------------------------- the API

struct Latency {
    // Successful requests only; the others are counted in `failures` and have no latency.
    double perSecond = 0;
    double p50Ms = 0;
    double p99Ms = 0;
    int64_t failures = 0;
};

// `connections` keep-alive clients asking `path` for `budget` seconds.
Latency load(int port, const std::string& path, int connections, double budget) {
    // One vector per connection, sized before the threads start and not resized afterwards. Each
    // thread appends to its own, so no lock is needed.
    std::vector<std::vector<double>> took(static_cast<size_t>(connections));
    std::atomic<int64_t> failures{0};
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < connections; ++c) {
        threads.emplace_back([&, c] {
            // Each thread has its own client and so its own connection, which keep-alive holds
            // open from one request to the next.
            httplib::Client client("127.0.0.1", port);
            client.set_keep_alive(true);
            client.set_read_timeout(5, 0);
            while (seconds(Clock::now() - start) < budget) {
                const auto t0 = Clock::now();
                auto res = client.Get(path);
                // A null result means that no response arrived, so it has to be tested before the
                // status is read.
                if (!res || res->status != 200) {
                    ++failures;
                    continue;
                }
                took[static_cast<size_t>(c)].push_back(seconds(Clock::now() - t0) * 1e3);
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    std::vector<double> all;
    for (auto& v : took) {
        all.insert(all.end(), v.begin(), v.end());
    }
    Latency l;
    l.failures = failures;
    // With no success there is nothing to index below. The caller still gets the failure count,
    // beside zero rates.
    if (all.empty()) {
        return l;
    }
    std::sort(all.begin(), all.end());
    l.perSecond = static_cast<double>(all.size()) / seconds(Clock::now() - start);
    l.p50Ms = all[all.size() / 2];
    // For 200 samples this is index 198; for 50 it is 49, the slowest one.
    l.p99Ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    return l;
}

std::string readText(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

void apiWhileDraining() {
    const int lanes = 100;
    // 200,000 records in all, to keep the lanes busy through the four cases of two seconds each.
    // The backlog would run dry early only above roughly 24,000 records per second.
    Simulator sim(lanes, 2000);
    if (!sim.ok(lanes)) {
        std::printf("\nAPI: the simulator did not start\n");
        return;
    }
    removeDatabase("api.db");
    std::ofstream config("api.toml");
    // All the benchmark's connections come from one address.
    config << "[store]\nurl = \"sqlite://api.db\"\n[service]\nwait = \"event\"\n"
           << "verify_deletions = false\n"
           << "[http]\nlisten = \"127.0.0.1:0\"\nmax_per_client = 256\n";
    for (int port : sim.ports()) {
        config << "[[device]]\nname = \"lane-" << port
               << "\"\naddress = \"127.0.0.1\"\nport = " << port << "\npoll_ms = 100\n";
    }
    // Closing flushes the file; qztd is started next and must find it complete.
    config.close();
    // Here qztd is a process of its own, unlike in qztdDrain, so the load clients do not share a
    // process with the service they measure.
    pid_t qztd =
        qzttest::spawnProcess({QZTD_BIN, "run", "--config", "api.toml"}, "api.out", "api.err");
    int port = 0;
    const std::regex serving(R"(on http://127\.0\.0\.1:([0-9]+)/)");
    // Gives qztd about ten seconds (500 times 20 ms) to log its address. The expression captures
    // the digits after the colon, and port stays 0 if they never appear.
    for (int i = 0; i < 500 && port == 0; ++i) {
        std::smatch m;
        std::string text = readText("api.err");
        if (std::regex_search(text, m, serving)) {
            port = std::stoi(m[1]);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (port == 0) {
        std::printf("\nAPI: qztd did not serve: %s\n", readText("api.err").c_str());
        qzttest::stopProcess(qztd, SIGTERM, std::chrono::seconds(10));
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the lanes are draining
    struct Case {
        const char* what;
        std::string path;
        int connections;
    } cases[] = {{"GET /api/v1/devices", "/api/v1/devices", 1},
                 {"GET /api/v1/devices", "/api/v1/devices", 64},
                 {"records page (100)", "/api/v1/records?after=0&limit=100", 1},
                 {"records page (100)", "/api/v1/records?after=0&limit=100", 64}};
    std::printf("\nHTTP API while %d lanes drain into SQLite (qztd as a process, keep-alive)\n",
                lanes);
    std::printf("%-22s %6s %10s %9s %9s %8s\n", "request", "conns", "req/s", "p50 ms", "p99 ms",
                "failed");
    // The cases run one after another against the same qztd, so later ones meet a store that has
    // grown in the meantime.
    for (const auto& c : cases) {
        Latency l = load(port, c.path, c.connections, 2.0);
        std::printf("%-22s %6d %10s %9s %9s %8lld\n", c.what, c.connections,
                    fmt(l.perSecond).c_str(), fmt(l.p50Ms, 3).c_str(), fmt(l.p99Ms, 3).c_str(),
                    static_cast<long long>(l.failures));
    }
    httplib::Client client("127.0.0.1", port);
    auto metrics = client.Get("/metrics");
    if (metrics && metrics->status == 200) {
        std::printf("metrics meanwhile:\n");
        std::istringstream lines(metrics->body);
        for (std::string line; std::getline(lines, line);) {
            // rfind with position 0 tests for a prefix, so the "#" comment lines of the metrics
            // text are left out.
            if (line.rfind("qztd_store_commit", 0) == 0 || line.rfind("qztd_store_batch", 0) == 0) {
                std::printf("  %s\n", line.c_str());
            }
        }
    }
    qzttest::stopProcess(qztd, SIGTERM, std::chrono::seconds(20));
}

}  // namespace

int main() {
    // Line buffering keeps the tables in step with the progress messages on stderr, even when
    // stdout goes to a file or a pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // The databases, logs and configuration below have relative names, so this has to come before
    // any of them is created.
    qzt_bench::useScratchDirectory();
    // Done before any lane is opened: with 1,000 lanes this process holds at least one socket for
    // each.
    qzt_bench::raiseDescriptorLimit(16384);
    // A missing simulator counts as a skip, not a failure, hence the exit status 0.
    if (qzt_bench::simulatorPath().empty()) {
        std::printf("site_bench: qztsim not built; skipped\n");
        return 0;
    }
    const int n = runs();
    std::vector<int> sizes{1, 10, 100, 1000};
    if (const char* only = std::getenv("QZT_BENCH_LANES")) {  // e.g. "100" for one size
        // A value that is not a number becomes 0 and then one lane.
        sizes = {std::max(1, std::atoi(only))};
    }
    // Ascending, as floorAt requires; the floor results are stored in the same order.
    const std::vector<int> insertSizes{1, 10, 100};
    std::printf(
        "site_bench: medians of %d runs (1,000 lanes, verify_deletions = true and the API: "
        "one run).  On a shared machine wall-clock rates vary from run to run: read the "
        "CPU figures beside them.\n",
        n);
    auto runsFor = [&](int lanes) { return lanes >= 1000 ? 1 : n; };

    // SQLite.
    std::vector<Rate> sqliteInserts;
    for (int per : insertSizes) {
        progress("SQLite inserts, " + std::to_string(per) + " per commit");
        sqliteInserts.push_back(repeat(n, [&] {
            // Built anew for each run, which deletes the old database, so no run inserts into a
            // table that an earlier one has filled.
            SqliteFloor f("floor.db");
            return insertFloor([&](const std::vector<std::string>& b) { return f.commit(b); }, per,
                               1.0);
        }));
    }
    std::vector<DrainRow> sqliteRows;
    for (int lanes : sizes) {
        DrainRow row;
        row.lanes = lanes;
        const int passes = passesFor(lanes);
        progress("UDP floor, " + std::to_string(lanes) + " lanes");
        row.udp = repeat(runsFor(lanes), [&] { return udpFloor(lanes, passes, false); });
        row.udpVerify = udpFloor(lanes, passes, true);
        progress("qztd into SQLite, " + std::to_string(lanes) + " lanes");
        // qztdDrain calls this once its simulator is up, so every drain begins without a database
        // file.
        auto fresh = [] { removeDatabase("site.db"); };
        row.qztd = repeat(runsFor(lanes), [&] {
            return qztdDrain("sqlite://site.db", lanes, passes, false, fresh);
        });
        row.qztdVerify = qztdDrain("sqlite://site.db", lanes, passes, true, fresh);
        sqliteRows.push_back(row);
    }
    progress("serial loop");
    Rate serial = repeat(n, [&] {
        SqliteFloor f("serial.db");
        return serialLoop(passesFor(1),
                          [&](const std::vector<std::string>& b) { return f.commit(b); });
    });
    std::printf("\nSQLite floors (WAL, synchronous=FULL, the qztd schema, prepared statements)\n");
    for (size_t i = 0; i < insertSizes.size(); ++i) {
        std::printf("  %3d records per commit: %8s records/s, %6s us CPU per record\n",
                    insertSizes[i], fmt(sqliteInserts[i].perSecond).c_str(),
                    fmt(sqliteInserts[i].cpuMicros, 1).c_str());
    }
    printDrainTable("Drain into SQLite, event wait", sqliteRows, sqliteInserts, insertSizes);
    // The serial loop drives a single lane, so its comparison makes sense only if a one-lane drain
    // was measured. With QZT_BENCH_LANES=100 it is left out.
    if (sizes.front() == 1) {
        const Rate& one = sqliteRows.front().qztd;
        std::printf(
            "\nOne lane: qztd %s records/s, %s us CPU per record; a plain serial loop "
            "(read, commit, delete) %s records/s, %s us CPU per record: ratio %s (CPU "
            "per record %s of qztd's)\n",
            fmt(one.perSecond).c_str(), fmt(one.cpuMicros).c_str(), fmt(serial.perSecond).c_str(),
            fmt(serial.cpuMicros).c_str(), ratio(one.perSecond, serial.perSecond).c_str(),
            ratio(serial.cpuMicros, one.cpuMicros).c_str());
    }

    // PostgreSQL.
    qzttest::PgServer pg;
    if (!pg.running()) {
        std::printf("\nPostgreSQL: skipped, no server could be started (%s)\n", pg.error().c_str());
    } else {
        std::vector<Rate> pgInserts;
        for (int per : insertSizes) {
            progress("PostgreSQL inserts, " + std::to_string(per) + " per commit");
            pgInserts.push_back(repeat(n, [&] {
                PgFloor f(pg.url());
                // A failed connection yields a Rate that is not ok, which repeat() leaves out of
                // the median.
                if (!f.ok()) {
                    return Rate{};
                }
                return insertFloor([&](const std::vector<std::string>& b) { return f.commit(b); },
                                   per, 1.0);
            }));
        }
        // The same server serves all drains, so the tables are dropped where the SQLite runs
        // delete the file. Raising the message level silences the notices about tables that do not
        // exist yet on the first run.
        auto freshPg = [&] {
            PGconn* c = PQconnectdb(pg.url().c_str());
            PQclear(PQexec(c,
                           "SET client_min_messages = warning;"
                           "DROP TABLE IF EXISTS records; DROP TABLE IF EXISTS devices;"));
            PQfinish(c);
        };
        std::vector<DrainRow> pgRows;
        for (size_t i = 0; i < sizes.size(); ++i) {
            const int lanes = sizes[i];
            progress("qztd into PostgreSQL, " + std::to_string(lanes) + " lanes");
            // Rows were added in the order of `sizes`, so index i is the same lane count. The
            // plain client uses no store, and its figures hold for both tables.
            DrainRow row = sqliteRows[i];  // the same UDP floors
            row.qztd = repeat(runsFor(lanes), [&] {
                return qztdDrain(pg.url(), lanes, passesFor(lanes), false, freshPg);
            });
            // Clears the SQLite figure that came with the copied row; the table then prints a
            // dash, as this mode is not measured with PostgreSQL.
            row.qztdVerify = Rate{};
            pgRows.push_back(row);
        }
        std::printf(
            "\nPostgreSQL floors (a server of its own on loopback, fsync off as in the "
            "tests; one round trip per commit)\n");
        for (size_t i = 0; i < insertSizes.size(); ++i) {
            std::printf("  %3d records per commit: %8s records/s, %6s us CPU per record\n",
                        insertSizes[i], fmt(pgInserts[i].perSecond).c_str(),
                        fmt(pgInserts[i].cpuMicros, 1).c_str());
        }
        printDrainTable("Drain into PostgreSQL, event wait", pgRows, pgInserts, insertSizes);
    }

    progress("the API while 100 lanes drain");
    apiWhileDraining();
    return 0;
}
