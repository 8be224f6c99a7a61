// qztd killed with SIGKILL at random moments, many times, while qztsim
// drops, delays and splits answers, loses some frames and keeps creating passes: in the end the
// store holds exactly the records of the simulator's journal, each once.  Once with two lanes,
// once with six busy lanes whose records share commits (a batch held open for more records, so
// that kills land inside batches and between a batch's commit and its deletions).
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "collector_support.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string writeConfig(const qzttest::TempDir& dir, const std::vector<int>& ports,
                        int batchWaitMs) {
    const std::string path = dir.file("qztd.toml");
    std::ofstream out(path);
    out << "[store]\nurl = \"sqlite://" << dir.file("records.db") << "\"\n";
    out << "batch_wait_ms = " << batchWaitMs << "\n";
    for (int port : ports) {
        out << "[[device]]\nname = \"lane-" << port
            << "\"\naddress = \"127.0.0.1\"\nport = " << port << "\npoll_ms = 100\n";
    }
    return path;
}

size_t total(const std::map<std::string, std::vector<std::string>>& s) {
    size_t n = 0;
    for (const auto& [name, records] : s) {
        n += records.size();
    }
    return n;
}

// Records of different devices that share their commit time were committed
// in one batch.
size_t sharedCommits(const std::string& db) {
    sqlite3* h = nullptr;
    size_t n = 0;
    if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(h,
                               "SELECT count(*) FROM (SELECT collected_at FROM records GROUP BY "
                               "collected_at HAVING count(DISTINCT device) > 1)",
                               -1, &s, nullptr) == SQLITE_OK &&
            sqlite3_step(s) == SQLITE_ROW) {
            n = static_cast<size_t>(sqlite3_column_int64(s, 0));
        }
        sqlite3_finalize(s);
    }
    sqlite3_close(h);
    return n;
}

struct CrashRun {
    int lanes;
    int passes;
    int kills;
    int batchWaitMs;
};

void killAndRecover(const CrashRun& run) {
    qzttest::TempDir dir;
    const std::string journal = dir.file("journal");
    const std::string state = dir.file("state");
    // Answers dropped, delayed and split, and a few frames lost on their way
    // in (a deletion that never arrived looks like a crash before it).
    const std::vector<std::string> faults{"--drop",         "0.05", "--split", "0.2",
                                          "--drop-request", "0.03", "--delay", "40",
                                          "--seed",         "15"};
    std::vector<std::string> traffic{
        "--passes", std::to_string(run.passes), "--pass-rate", "4", "--journal", journal, "--state",
        state};
    traffic.insert(traffic.end(), faults.begin(), faults.end());
    auto sim = std::make_unique<qzttest::SimProcess>(traffic, run.lanes);
    ASSERT_TRUE(sim->ready());
    const std::vector<int> ports = sim->ports();
    const std::string config = writeConfig(dir, ports, run.batchWaitMs);
    const std::vector<std::string> qztd{QZTD_PATH, "run", "--config", config};
    const std::string log = dir.file("qztd.log");

    std::mt19937 random(15);
    std::uniform_int_distribution<int> lifetimeMs(100, 900);
    for (int i = 0; i < run.kills; ++i) {
        pid_t pid = qzttest::spawnProcess(qztd, log, log);
        ASSERT_GT(pid, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(lifetimeMs(random)));
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "qztd exited by itself; see " << log;
    }
    size_t afterKills = total(qzttest::readSqliteStore(dir.file("records.db")));
    EXPECT_GT(afterKills, 0u);

    // The passes stop; the simulator comes back with its queues (as a
    // controller keeps its records through a power cut) and one last qztd
    // drains them and stops cleanly on SIGTERM.
    ASSERT_TRUE(sim->stop());
    std::vector<std::string> restored{"--journal", journal, "--state", state};
    restored.insert(restored.end(), faults.begin(), faults.end());
    sim = std::make_unique<qzttest::SimProcess>(restored, run.lanes, ports);
    ASSERT_TRUE(sim->ready());
    std::map<std::string, std::vector<std::string>> want;
    for (auto& [port, records] : qzttest::readJournal(journal)) {
        want["lane-" + std::to_string(port)] = records;
    }
    pid_t last = qzttest::spawnProcess(qztd, log, log);
    auto deadline = Clock::now() + std::chrono::seconds(90);
    while (total(qzttest::readSqliteStore(dir.file("records.db"))) < total(want) &&
           Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The last deletion may have been lost and need its second try.
    auto emptied = [&] {
        for (int port : ports) {
            if (qzttest::recordCount(port) != 0) {
                return false;
            }
        }
        return true;
    };
    while (!emptied() && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(qzttest::stopProcess(last, SIGTERM, std::chrono::seconds(10)), 0);
    EXPECT_EQ(qzttest::readSqliteStore(dir.file("records.db")), want);
    for (int port : ports) {
        EXPECT_EQ(qzttest::recordCount(port), 0);
    }
    const size_t shared = sharedCommits(dir.file("records.db"));
    if (run.batchWaitMs > 0) {
        EXPECT_GT(shared, 0u) << "no batch held two lanes";
    }
    // The counts of the run, for the record.
    const auto stored = qzttest::readSqliteStore(dir.file("records.db"));
    size_t doubled = 0;
    for (const auto& [device, records] : stored) {
        doubled += records.size() - std::set<std::string>(records.begin(), records.end()).size();
    }
    std::printf(
        "crash run: %d lanes, %d kills, %zu records made, %zu stored, %zu doubled, "
        "%zu commits holding two lanes or more\n",
        run.lanes, run.kills, total(want), total(stored), doubled, shared);
}

TEST(QztdCrash, RandomKillsNeitherLoseNorDoubleARecord) {
    killAndRecover({2, 60, 20, 0});
}

TEST(QztdCrash, RandomKillsUnderGroupCommitNeitherLoseNorDoubleARecord) {
    killAndRecover({6, 30, 12, 30});
}

}  // namespace
