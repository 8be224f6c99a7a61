// The collector in this process against qztsim, with SQLite and with a real
// PostgreSQL server: lost confirmations, a failing store, two collectors
// sharing devices, and the seams other parts of qztd build on.
#include "collector.h"

#include <gtest/gtest.h>
#include <qztsdk/IVok.h>
#include <sqlite3.h>

#include <atomic>
#include <functional>
#include <set>
#include <thread>

#include "collector_support.h"

namespace {

using Clock = std::chrono::steady_clock;
using Stores = std::map<std::string, std::vector<std::string>>;

std::string deviceName(int port) {
    return "lane-" + std::to_string(port);
}

qztd::Config configFor(const std::string& url, const std::vector<int>& ports) {
    qztd::Config c;
    c.storeUrl = url;
    for (int port : ports) {
        qztd::DeviceConfig d;
        d.name = deviceName(port);
        d.address = "127.0.0.1";
        d.port = port;
        d.pollMs = 100;
        c.devices.push_back(d);
    }
    return c;
}

// The journal keyed like the store.
Stores expected(const std::string& journal) {
    Stores out;
    for (auto& [port, records] : qzttest::readJournal(journal)) {
        out[deviceName(port)] = records;
    }
    return out;
}

size_t total(const Stores& s) {
    size_t n = 0;
    for (const auto& [name, records] : s) {
        n += records.size();
    }
    return n;
}

// Polls `done` every 50 ms for at most `limit`.
bool waitUntil(const std::function<bool()>& done, std::chrono::seconds limit) {
    auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

qztd::DeviceStatus statusOf(const qztd::Collector& c, const std::string& name) {
    for (const auto& s : c.snapshot()) {
        if (s.name == name) {
            return s;
        }
    }
    return {};
}

// The suite's name puts it into the ThreadSanitizer run (tests/sanitize.sh):
// the workers, listeners and submitted commands run beside the test's thread.
class CollectorConcurrency : public ::testing::Test {
protected:
    qzttest::TempDir dir;
    // QZTD_TEST_LOG=1 shows the collectors' log lines on stderr.
    std::FILE* logFile =
        std::getenv("QZTD_TEST_LOG") ? stderr : std::fopen(dir.file("log").c_str(), "w");
    qztd::Logger log{false, logFile};
    ~CollectorConcurrency() override {
        if (logFile != stderr) {
            std::fclose(logFile);
        }
    }
};

// Many deletions go unconfirmed, half with their confirmation lost, some
// never reaching the controller: every record still arrives
// once, in order; listeners see exactly the committed records; a command
// submitted meanwhile runs on the device's worker.
TEST_F(CollectorConcurrency, LostDeletionConfirmationsNeitherLoseNorDouble) {
    const std::string journal = dir.file("journal");
    qzttest::SimProcess sim({"--passes", "15", "--journal", journal, "--fault-command", "22",
                             "--drop", "0.5", "--drop-request", "0.2", "--seed", "7"},
                            2);
    ASSERT_TRUE(sim.ready());
    const std::string db = dir.file("records.db");
    qztd::Collector collector(configFor("sqlite://" + db, sim.ports()), log);
    std::mutex heardMutex;
    std::vector<qztd::StoredRecord> heard;
    collector.addListener([&](const qztd::StoredRecord& r) {
        std::lock_guard<std::mutex> lock(heardMutex);
        heard.push_back(r);
    });
    // A slow listener removed while it runs: removal waits for the call, and
    // none follows it.
    std::atomic<int> slowCalls{0};
    std::atomic<bool> slowInside{false};
    const int slow = collector.addListener([&](const qztd::StoredRecord&) {
        slowInside = true;
        ++slowCalls;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        slowInside = false;
    });
    std::string error;
    ASSERT_TRUE(collector.start(error)) << error;
    ASSERT_TRUE(waitUntil([&] { return slowCalls > 0; }, std::chrono::seconds(20)));
    collector.removeListener(slow);
    EXPECT_FALSE(slowInside);
    const int callsAtRemoval = slowCalls;

    auto time = collector.submit(deviceName(sim.ports()[0]),
                                 [](IVok& device) { return device.park_readTime(); });
    ASSERT_EQ(time.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(time.get().size(), 14u);  // YY MM DD hh mm ss WW
    auto unknown = collector.submit("lane-none", [](IVok&) { return std::string("x"); });
    EXPECT_THROW(unknown.get(), std::runtime_error);

    Stores want = expected(journal);
    ASSERT_EQ(total(want), 30u);
    EXPECT_TRUE(waitUntil([&] { return total(qzttest::readSqliteStore(db)) >= 30; },
                          std::chrono::seconds(60)));
    // The last deletions may need another try before the controllers are empty.
    EXPECT_TRUE(waitUntil(
        [&] {
            return qzttest::recordCount(sim.ports()[0]) == 0 &&
                   qzttest::recordCount(sim.ports()[1]) == 0;
        },
        std::chrono::seconds(10)));
    collector.stop();
    EXPECT_EQ(slowCalls, callsAtRemoval);
    EXPECT_EQ(qzttest::readSqliteStore(db), want);

    std::vector<qztd::StoredRecord> stored;
    ASSERT_TRUE(collector.records(0, 100, "", stored, error)) << error;
    ASSERT_EQ(heard.size(), stored.size());
    std::set<int64_t> heardIds;
    for (const auto& r : heard) {
        heardIds.insert(r.id);
    }
    for (const auto& r : stored) {
        EXPECT_EQ(heardIds.count(r.id), 1u);
    }
    for (int port : sim.ports()) {
        qztd::DeviceStatus s = statusOf(collector, deviceName(port));
        EXPECT_EQ(s.stored, 15);
        EXPECT_EQ(s.backlog, 0);
        EXPECT_FALSE(s.lastSeen.empty());
    }
}

// The database is locked by another writer for a while: nothing may be
// deleted from the controller meanwhile, and collection resumes afterwards.
TEST_F(CollectorConcurrency, FailingStoreDeletesNothingAndCollectionResumes) {
    const std::string journal = dir.file("journal");
    qzttest::SimProcess sim({"--passes", "25", "--journal", journal}, 1);
    ASSERT_TRUE(sim.ready());
    const int port = sim.ports()[0];
    const std::string db = dir.file("records.db");
    qztd::Collector collector(configFor("sqlite://" + db, {port}), log);
    std::string error;
    ASSERT_TRUE(collector.start(error)) << error;
    ASSERT_TRUE(waitUntil([&] { return statusOf(collector, deviceName(port)).stored >= 3; },
                          std::chrono::seconds(20)));

    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &other), SQLITE_OK);
    sqlite3_busy_timeout(other, 5000);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    // The record whose commit was under way when the lock was taken may still
    // be deleted; after that, none.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    int before = qzttest::recordCount(port);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(qzttest::recordCount(port), before);
    EXPECT_EQ(statusOf(collector, deviceName(port)).state, "store failing");
    EXPECT_FALSE(collector.storeHealth().ok);
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);

    EXPECT_TRUE(waitUntil([&] { return total(qzttest::readSqliteStore(db)) >= 25; },
                          std::chrono::seconds(40)));
    collector.stop();
    EXPECT_EQ(qzttest::readSqliteStore(db), expected(journal));
    EXPECT_TRUE(collector.storeHealth().ok);
}

// Two collectors (two sites) write into one PostgreSQL server and are both
// configured with the device in the middle; the server is restarted while
// they run.  The device is drained by one of them at a time, and the store
// ends up holding each record of the journal exactly once.
TEST_F(CollectorConcurrency, TwoCollectorsShareAPostgresServerThatRestarts) {
    qzttest::PgServer pg;
    ASSERT_TRUE(pg.running()) << pg.error();
    const std::string journal = dir.file("journal");
    const std::string state = dir.file("state");
    std::vector<std::string> traffic{"--passes", "20",  "--pass-rate", "3",   "--journal", journal,
                                     "--state",  state, "--split",     "0.2", "--seed",    "3"};
    auto sim = std::make_unique<qzttest::SimProcess>(traffic, 3);
    ASSERT_TRUE(sim->ready());
    const std::vector<int> ports = sim->ports();
    const std::string shared = deviceName(ports[1]);

    qztd::Config configA = configFor(pg.url(), {ports[0], ports[1]});
    qztd::Config configB = configFor(pg.url(), {ports[1], ports[2]});
    configA.collectorId = "collector-a";
    configB.collectorId = "collector-b";
    qztd::Collector a(configA, log);
    qztd::Collector b(configB, log);
    std::atomic<size_t> heard{0};  // each committed record is told once, by its collector
    a.addListener([&](const qztd::StoredRecord&) { ++heard; });
    b.addListener([&](const qztd::StoredRecord&) { ++heard; });
    std::string error;
    ASSERT_TRUE(a.start(error)) << error;
    ASSERT_TRUE(
        waitUntil([&] { return statusOf(a, shared).stored > 0; }, std::chrono::seconds(20)));
    ASSERT_TRUE(b.start(error)) << error;
    EXPECT_TRUE(waitUntil([&] { return statusOf(b, shared).state == "owned elsewhere"; },
                          std::chrono::seconds(10)));
    EXPECT_NE(statusOf(b, shared).lastError.find("already collected by another qztd"),
              std::string::npos);
    std::this_thread::sleep_for(std::chrono::seconds(1));

    pg.stop();
    EXPECT_TRUE(
        waitUntil([&] { return statusOf(a, deviceName(ports[0])).state == "store failing"; },
                  std::chrono::seconds(10)));
    // A claim that failed for want of the store names no owner: b still
    // names a's collector as the shared device's.
    EXPECT_TRUE(waitUntil([&] { return statusOf(b, shared).state == "store failing"; },
                          std::chrono::seconds(10)));
    EXPECT_EQ(statusOf(b, shared).owner, "collector-a");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ASSERT_TRUE(pg.start()) << pg.error();
    EXPECT_TRUE(waitUntil([&] { return a.storeHealth().ok && b.storeHealth().ok; },
                          std::chrono::seconds(20)));
    std::this_thread::sleep_for(std::chrono::seconds(1));

    // No new passes from here on: the simulator is restarted from its state.
    ASSERT_TRUE(sim->stop());
    sim = std::make_unique<qzttest::SimProcess>(
        std::vector<std::string>{"--journal", journal, "--state", state}, 3, ports);
    ASSERT_TRUE(sim->ready());
    Stores want = expected(journal);
    EXPECT_TRUE(waitUntil([&] { return total(qzttest::readPgStore(pg.url())) >= total(want); },
                          std::chrono::seconds(60)));
    EXPECT_TRUE(waitUntil(
        [&] {
            for (int port : ports) {
                if (qzttest::recordCount(port) != 0) {
                    return false;
                }
            }
            return true;
        },
        std::chrono::seconds(20)));
    // The query the other parts of qztd use, in id order across both sites.
    std::vector<qztd::StoredRecord> rows;
    ASSERT_TRUE(b.records(0, 10000, "", rows, error)) << error;
    EXPECT_EQ(rows.size(), total(want));
    for (size_t i = 1; i < rows.size(); ++i) {
        EXPECT_LT(rows[i - 1].id, rows[i].id);
    }
    ASSERT_TRUE(b.records(0, 5, shared, rows, error)) << error;
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[0].device, shared);
    EXPECT_EQ(rows[0].payload, want[shared][0]);
    EXPECT_EQ(rows[0].collectedAt.back(), 'Z');
    a.stop();
    b.stop();
    EXPECT_EQ(qzttest::readPgStore(pg.url()), want);
    EXPECT_EQ(heard.load(), total(want));
}

}  // namespace
