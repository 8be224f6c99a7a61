// Group commit: lanes share the store's transactions, each lane's record is
// committed before its commit() returns, a failed batch commits nothing, reads
// go on beside a commit, and a crash between a batch's commit and its
// deletions leaves every record of the batch stored once.
#include "group_commit.h"

#include <gtest/gtest.h>
#include <qztsdk/UdpTunnel.h>
#include <qztsdk/VokUdpObj.h>
#include <sqlite3.h>

#include <atomic>
#include <set>
#include <thread>

#include "collector.h"
#include "collector_support.h"
#include "drain.h"

namespace {

using Clock = std::chrono::steady_clock;

std::unique_ptr<qztd::Store> openStore(const std::string& url,
                                       const std::vector<std::string>& devices) {
    std::string error;
    auto s = qztd::makeStore(url, {{"lane", 0, 1, qztd::FieldSpec::Type::Byte, 0}}, error);
    EXPECT_TRUE(s && s->open(error)) << error;
    for (const auto& d : devices) {
        std::string reason;
        EXPECT_TRUE(s->claimDevice(d, reason)) << reason;
    }
    return s;
}

qztd::CommitItem item(const std::string& device, const std::string& payload) {
    qztd::CommitItem i;
    i.device = device;
    i.payload = payload;
    i.fields = qztd::decodeFields({{"lane", 0, 1, qztd::FieldSpec::Type::Byte, 0}}, payload);
    return i;
}

std::string hexByte(int v) {
    const char* digits = "0123456789ABCDEF";
    return {digits[(v >> 4) & 15], digits[v & 15]};
}

// One batch straight into a back end: ids in item order, a refused item
// leaves the others going, the device state follows the last record.
void checkBatch(qztd::Store& store) {
    std::vector<qztd::CommitItem> batch{item("lane-1", "0101"), item("lane-2", "0201"),
                                        item("lane-9", "0901"), item("lane-3", "0301")};
    std::string error;
    ASSERT_TRUE(store.commitBatch(batch, error)) << error;
    EXPECT_TRUE(batch[0].committed && batch[1].committed && batch[3].committed);
    EXPECT_FALSE(batch[2].committed);  // lane-9 is not held
    EXPECT_NE(batch[2].error.find("not held"), std::string::npos) << batch[2].error;
    EXPECT_LT(batch[0].stored.id, batch[1].stored.id);
    EXPECT_LT(batch[1].stored.id, batch[3].stored.id);
    EXPECT_EQ(batch[0].stored.collectedAt, batch[3].stored.collectedAt);

    std::vector<qztd::CommitItem> next{item("lane-2", "0202")};
    ASSERT_TRUE(store.commitBatch(next, error)) << error;
    std::string last;
    ASSERT_TRUE(store.lastStored("lane-2", last, error));
    EXPECT_EQ(last, "0202");
    ASSERT_TRUE(store.lastStored("lane-1", last, error));
    EXPECT_EQ(last, "0101");
    std::vector<qztd::StoredRecord> rows;
    ASSERT_TRUE(store.records(0, 10, "", rows, error)) << error;
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[3].payload, "0202");
    EXPECT_EQ(rows[3].id, next[0].stored.id);
    EXPECT_EQ(std::get<uint64_t>(rows[1].fields[0].value), 2u);
    std::string reason;
    EXPECT_TRUE(store.mayDeleteCommitted("lane-2", next[0].committedAt, reason)) << reason;
    EXPECT_FALSE(store.mayDeleteCommitted("lane-9", next[0].committedAt, reason));
}

TEST(StoreBatch, SqliteCommitsABatchInOneTransaction) {
    qzttest::TempDir dir;
    auto store = openStore("sqlite://" + dir.file("r.db"), {"lane-1", "lane-2", "lane-3"});
    checkBatch(*store);
}

// The PostgreSQL batch, and the session as the proof of ownership: after
// the server went away no device counts as held and no commit is accepted
// until the devices are claimed again.
TEST(StoreBatch, PostgresCommitsABatchInOneRoundTripAndLosesClaimsWithTheSession) {
    qzttest::PgServer pg;
    ASSERT_TRUE(pg.running()) << pg.error();
    auto store = openStore(pg.url(), {"lane-1", "lane-2", "lane-3"});
    checkBatch(*store);

    pg.stop();
    ASSERT_TRUE(pg.start()) << pg.error();
    std::string error;
    std::vector<qztd::CommitItem> batch{item("lane-1", "0102")};
    EXPECT_FALSE(store->commitBatch(batch, error));
    EXPECT_FALSE(store->health().ok);
    EXPECT_FALSE(store->holdsDevice("lane-1", error));
    EXPECT_FALSE(store->mayDeleteCommitted("lane-1", Clock::now(), error));
    // Reconnected (at most once a second), claimed again, committing again.
    bool claimed = false;
    for (int i = 0; i < 40 && !claimed; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        claimed = store->claimDevice("lane-1", error);
    }
    ASSERT_TRUE(claimed) << error;
    batch = {item("lane-1", "0102")};
    ASSERT_TRUE(store->commitBatch(batch, error)) << error;
    EXPECT_TRUE(batch[0].committed);
    EXPECT_TRUE(store->holdsDevice("lane-1", error)) << error;
    EXPECT_EQ(qzttest::readPgStore(pg.url())["lane-1"], (std::vector<std::string>{"0101", "0102"}));
}

// The suite's name puts it into the ThreadSanitizer run.
TEST(GroupCommitConcurrency, BusyLanesShareCommitsInIdOrderAndALoneLaneCommitsAtOnce) {
    qzttest::TempDir dir;
    const int kLanes = 8;
    const int kRecords = 25;
    std::vector<std::string> names;
    for (int i = 0; i < kLanes; ++i) {
        names.push_back("lane-" + std::to_string(i));
    }
    auto store = openStore("sqlite://" + dir.file("r.db"), names);
    std::mutex heardMutex;
    std::vector<int64_t> heard;  // ids in the order the batches were told
    qztd::GroupCommitter committer(*store, {64, 5}, [&](const std::vector<qztd::CommitItem>& b) {
        std::lock_guard<std::mutex> lock(heardMutex);
        for (const auto& i : b) {
            heard.push_back(i.stored.id);
        }
    });
    std::atomic<int> failures{0};
    std::vector<std::thread> lanes;
    for (int lane = 0; lane < kLanes; ++lane) {
        lanes.emplace_back([&, lane] {
            for (int r = 0; r < kRecords; ++r) {
                qztd::CommitItem i = item(names[lane], hexByte(lane) + hexByte(r));
                if (!committer.commit(i) || i.stored.payload != i.payload) {
                    ++failures;
                }
            }
        });
    }
    for (auto& t : lanes) {
        t.join();
    }
    EXPECT_EQ(failures, 0);
    auto f = committer.figures();
    EXPECT_EQ(f.records, kLanes * kRecords);
    EXPECT_LT(f.batches, f.records);  // the lanes shared commits
    ASSERT_EQ(heard.size(), static_cast<size_t>(kLanes * kRecords));
    EXPECT_TRUE(std::is_sorted(heard.begin(), heard.end()));
    EXPECT_EQ(std::set<int64_t>(heard.begin(), heard.end()).size(), heard.size());
    auto stored = qzttest::readSqliteStore(dir.file("r.db"));
    for (int lane = 0; lane < kLanes; ++lane) {
        std::vector<std::string> want;
        for (int r = 0; r < kRecords; ++r) {
            want.push_back(hexByte(lane) + hexByte(r));
        }
        EXPECT_EQ(stored[names[lane]], want);
    }

    // One lane alone: every record its own commit, without the batch wait.
    qztd::GroupCommitter lone(*store, {64, 0});
    for (int r = 0; r < 5; ++r) {
        qztd::CommitItem i = item(names[0], "FF" + hexByte(r));
        ASSERT_TRUE(lone.commit(i)) << i.error;
    }
    EXPECT_EQ(lone.figures().batches, 5);
}

// A batch that cannot commit (another writer holds the database) fails for
// every lane in it, stores nothing, and the next batch works; a read of the
// records meanwhile does not wait for the stuck commit.
TEST(GroupCommitConcurrency, FailedBatchCommitsNothingAndReadsGoOnBesideIt) {
    qzttest::TempDir dir;
    auto store = openStore("sqlite://" + dir.file("r.db"), {"lane-1", "lane-2"});
    qztd::StoredRecord first;
    std::string error;
    ASSERT_TRUE(store->commit("lane-1", "0101", {}, first, error)) << error;
    qztd::GroupCommitter committer(*store, {2, 2000});  // a batch closes when both are in

    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(dir.file("r.db").c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    std::atomic<int> finished{0};
    qztd::CommitItem a = item("lane-1", "0102");
    qztd::CommitItem b = item("lane-2", "0201");
    std::thread ta([&] {
        committer.commit(a);
        ++finished;
    });
    std::thread tb([&] {
        committer.commit(b);
        ++finished;
    });
    // The batch is full (two lanes) and stuck behind the other writer for
    // the store's busy timeout; a read is answered meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::vector<qztd::StoredRecord> rows;
    EXPECT_TRUE(store->records(0, 10, "", rows, error)) << error;
    EXPECT_EQ(finished, 0);
    EXPECT_EQ(rows.size(), 1u);
    ta.join();
    tb.join();
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    EXPECT_FALSE(a.committed);
    EXPECT_FALSE(b.committed);
    EXPECT_FALSE(a.error.empty());
    EXPECT_EQ(qzttest::readSqliteStore(dir.file("r.db"))["lane-2"], std::vector<std::string>{});

    qztd::CommitItem c = item("lane-2", "0201");
    qztd::CommitItem d = item("lane-1", "0102");
    std::thread tc([&] { committer.commit(c); });
    ASSERT_TRUE(committer.commit(d)) << d.error;
    tc.join();
    EXPECT_TRUE(c.committed) << c.error;
    EXPECT_EQ(committer.figures().batches, 1);  // the failed one does not count
}

std::unique_ptr<CVokUdpObj> openDevice(int port) {
    char ip[] = "127.0.0.1";
    auto device = std::make_unique<CVokUdpObj>(ip, static_cast<short>(port));
    auto* tunnel = new UdpTunnel("127.0.0.1", static_cast<short>(port));
    EXPECT_TRUE(tunnel->open());
    device->setDataTunnel(tunnel);
    return device;
}

// Four lanes' records committed in one batch, then the process "dies"
// before any deletion: a collector started on the same store finds each of
// them already stored, deletes it, and stores the rest once.
TEST(GroupCommitConcurrency, CrashBetweenABatchCommitAndItsDeletionsStoresEachRecordOnce) {
    qzttest::TempDir dir;
    const std::string journal = dir.file("journal");
    qzttest::SimProcess sim({"--passes", "3", "--journal", journal}, 4);
    ASSERT_TRUE(sim.ready());
    const std::string url = "sqlite://" + dir.file("r.db");
    std::vector<std::string> names;
    for (int port : sim.ports()) {
        names.push_back("lane-" + std::to_string(port));
    }
    {
        auto store = openStore(url, names);
        qztd::GroupCommitter committer(*store, {4, 5000});  // closes when all four are in
        std::vector<std::thread> lanes;
        std::atomic<int> committed{0};
        for (size_t i = 0; i < names.size(); ++i) {
            lanes.emplace_back([&, i] {
                auto device = openDevice(sim.ports()[i]);
                qzttools::RecordDrain drain(*device, "");
                // The step commits through the batch and is refused the
                // deletion: what a kill right after the commit leaves.
                auto s = drain.step(
                    [&](const std::string& payload) {
                        qztd::CommitItem it = item(names[i], payload);
                        bool ok = committer.commit(it);
                        committed += ok ? 1 : 0;
                        return ok;
                    },
                    [] { return false; });
                EXPECT_EQ(s.outcome, qzttools::RecordDrain::Outcome::StoreFailed);
            });
        }
        for (auto& t : lanes) {
            t.join();
        }
        EXPECT_EQ(committed, 4);
        EXPECT_EQ(committer.figures().batches, 1);
    }
    for (int port : sim.ports()) {
        EXPECT_EQ(qzttest::recordCount(port), 3);  // nothing was deleted
    }

    qztd::Config config;
    config.storeUrl = url;
    for (size_t i = 0; i < names.size(); ++i) {
        qztd::DeviceConfig d;
        d.name = names[i];
        d.address = "127.0.0.1";
        d.port = sim.ports()[i];
        d.pollMs = 100;
        config.devices.push_back(d);
    }
    std::FILE* logFile = std::fopen(dir.file("log").c_str(), "w");
    qztd::Logger log{false, logFile};
    {
        qztd::Collector collector(config, log);
        std::string error;
        ASSERT_TRUE(collector.start(error)) << error;
        auto deadline = Clock::now() + std::chrono::seconds(20);
        auto empty = [&] {
            for (int port : sim.ports()) {
                if (qzttest::recordCount(port) != 0) {
                    return false;
                }
            }
            return true;
        };
        while (!empty() && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        collector.stop();
    }
    std::fclose(logFile);
    std::map<std::string, std::vector<std::string>> want;
    for (auto& [port, records] : qzttest::readJournal(journal)) {
        want["lane-" + std::to_string(port)] = records;
    }
    EXPECT_EQ(qzttest::readSqliteStore(dir.file("r.db")), want);
}

}  // namespace
