// The SQLite file taken from under a running collector: moved away (and
// back) or deleted.  While the file at the path is not the open database
// nothing is committed or deleted on the devices, health says why, and no new
// database appears at the path; once the file is back the drain goes on with
// nothing lost or doubled.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "collector.h"
#include "collector_support.h"

namespace {

using Clock = std::chrono::steady_clock;

// The condition is tested before the clock, so one that already holds returns true even with a
// limit of zero. The deadline is looked at only after a failed test, and the time done() itself
// takes comes on top of the limit.
bool waitUntil(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// Any failure of stat counts as absent, not only a missing file.
bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// The empty suffix is the database itself. The others are SQLite's write-ahead log and its shared
// index, and they must travel with it: committed records may still be in the log alone.
const char* const kSuffixes[] = {"", "-wal", "-shm"};

TEST(StoreFile, NoDeletionWhileTheDatabaseIsGone) {
    // Only MovedBack runs to the end and compares store with journal. The other two never get the
    // original file back at the path, so they stop after the checks on a missing or foreign file.
    enum class Fate { MovedBack, Deleted, Replaced };
    struct Case {
        const char* name;
        Fate fate;
    } cases[] = {{"moved away and back", Fate::MovedBack},
                 {"deleted", Fate::Deleted},
                 {"replaced by a copy", Fate::Replaced}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qzttest::TempDir dir;
        qzttest::SimProcess sim({"--passes", "80", "--journal", dir.file("journal")}, 1);
        ASSERT_TRUE(sim.ready());
        const int port = sim.ports()[0];
        const std::string db = dir.file("records.db");
        qztd::Config config;
        config.storeUrl = "sqlite://" + db;
        qztd::DeviceConfig d;
        d.name = "lane";
        d.address = "127.0.0.1";
        d.port = port;
        d.pollMs = 100;
        config.devices.push_back(d);
        std::FILE* quiet = std::fopen("/dev/null", "w");
        qztd::Logger log(false, quiet);
        auto collector = std::make_unique<qztd::Collector>(config, log);
        std::string error;
        ASSERT_TRUE(collector->start(error)) << error;
        // Five stored records show that the database is open and in use before it is taken away,
        // while most of the 80 passes are still queued.
        ASSERT_TRUE(waitUntil([&] { return collector->snapshot()[0].stored >= 5; },
                              std::chrono::seconds(10)));

        mkdir(dir.file("away").c_str(), 0700);
        // A rename keeps the inode, so handles already open still reach the moved files. After
        // unlink the data lives only as long as such handles do.
        for (const char* s : kSuffixes) {
            const std::string from = db + s;
            if (c.fate == Fate::Deleted) {
                unlink(from.c_str());
            } else {
                rename(from.c_str(), (dir.file("away/records.db") + s).c_str());
            }
        }
        ASSERT_TRUE(
            waitUntil([&] { return !collector->storeHealth().ok; }, std::chrono::seconds(5)));
        EXPECT_NE(collector->storeHealth().error.find("records.db"), std::string::npos)
            << collector->storeHealth().error;
        // At most the deletion in flight when the file went; then none.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // The baseline is read after the pause, so a deletion in flight is already in it. The ten
        // samples then span 1.5 s, long against a pollMs of 100.
        const int left = qzttest::recordCount(port);
        for (int i = 0; i < 10; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            EXPECT_EQ(qzttest::recordCount(port), left) << "deleted while the store is gone";
            EXPECT_EQ(collector->snapshot()[0].state, "store failing");
        }
        // This has to come before the copy below, which puts a file at the path itself.
        for (const char* s : kSuffixes) {
            EXPECT_FALSE(exists(db + s)) << "created " << db << s;
        }
        if (c.fate == Fate::Replaced) {
            // Another file at the path (a copy, without its log): not taken
            // while running.
            ASSERT_EQ(std::system(("cp " + dir.file("away/records.db") + " " + db).c_str()), 0);
            // The copy has the same contents but another inode, so it can be told from the open
            // database only by its identity, not by its tables. A -wal beside it would mean that
            // it had been opened and used in WAL mode.
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            EXPECT_EQ(qzttest::recordCount(port), left) << "deleted into a replaced file";
            EXPECT_FALSE(collector->storeHealth().ok);
            EXPECT_NE(collector->storeHealth().error.find("replaced"), std::string::npos)
                << collector->storeHealth().error;
            EXPECT_FALSE(exists(db + "-wal"));
        }
        if (c.fate != Fate::MovedBack) {
            collector->stop();
            // With an empty queue the unchanged counts above would prove nothing, so some records
            // must be left.
            EXPECT_GT(left, 0);
            std::fclose(quiet);
            continue;
        }
        // Renaming back restores the very same inodes, which sets this case apart from the copy.
        for (const char* s : kSuffixes) {
            rename((dir.file("away/records.db") + s).c_str(), (db + s).c_str());
        }
        // The collector is not restarted here, so the queue reaches zero only if the drain resumes
        // by itself.
        EXPECT_TRUE(
            waitUntil([&] { return qzttest::recordCount(port) == 0; }, std::chrono::seconds(40)));
        EXPECT_TRUE(collector->storeHealth().ok) << collector->storeHealth().error;
        collector->stop();
        // The collector is destroyed before the file is read, so the comparison sees a finished
        // store. Comparing whole vectors catches a lost, a doubled and a misplaced record at once.
        collector.reset();
        EXPECT_EQ(qzttest::readSqliteStore(db)["lane"],
                  qzttest::readJournal(dir.file("journal"))[port]);
        std::fclose(quiet);
    }
}

}  // namespace
