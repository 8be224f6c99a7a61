// The exactly-once step against a real simulated controller.
#include "drain.h"

#include <gtest/gtest.h>
#include <qztsdk/UdpTunnel.h>
#include <qztsdk/VokUdpObj.h>

#include <memory>

#include "collector_support.h"

namespace {

using qzttools::RecordDrain;
using Outcome = RecordDrain::Outcome;

std::unique_ptr<CVokUdpObj> openDevice(int port) {
    char ip[] = "127.0.0.1";
    auto device = std::make_unique<CVokUdpObj>(ip, static_cast<short>(port));
    auto* tunnel = new UdpTunnel("127.0.0.1", static_cast<short>(port));
    EXPECT_TRUE(tunnel->open());
    device->setDataTunnel(tunnel);
    return device;
}

// Steps until the controller is empty (bounded), collecting what was persisted.
std::vector<std::string> drainAll(RecordDrain& drain, std::vector<Outcome>* outcomes = nullptr) {
    std::vector<std::string> stored;
    for (int i = 0; i < 200; ++i) {
        RecordDrain::Step s = drain.step([&](const std::string& p) {
            stored.push_back(p);
            return true;
        });
        if (outcomes) {
            outcomes->push_back(s.outcome);
        }
        if (s.outcome == Outcome::Empty || s.outcome == Outcome::DeviceFailed) {
            break;
        }
    }
    return stored;
}

TEST(RecordFromReadResult, SplitsTheKindFiveResult) {
    struct Case {
        const char* result;
        bool ok;
        bool empty;
        const char* payload;
    } cases[] = {
        {"05##00a1B2c3", true, false, "00A1B2C3"},  // upper-cased, so comparisons are exact
        {"0", false, true, ""},                     // empty queue
        {"9", false, false, ""},                    // no valid answer
        {"05##", false, false, ""},                 // prefix without a record
        {"05##ABC", false, false, ""},              // odd length
        {"05##ZZ", false, false, ""},               // not hex
        {"0011", false, false, ""},                 // another kind's data
    };
    for (const auto& c : cases) {
        std::string payload;
        bool empty = true;
        EXPECT_EQ(qzttools::recordFromReadResult(c.result, payload, empty), c.ok) << c.result;
        EXPECT_EQ(empty, c.empty) << c.result;
        if (c.ok) {
            EXPECT_EQ(payload, c.payload);
        }
    }
}

TEST(RecordDrain, StoresEachRecordOnceInOrderAndEmptiesTheController) {
    qzttest::TempDir dir;
    qzttest::SimProcess sim({"--passes", "5", "--journal", dir.file("journal")}, 1);
    ASSERT_TRUE(sim.ready());
    auto device = openDevice(sim.ports()[0]);
    RecordDrain drain(*device, "");
    std::vector<Outcome> outcomes;
    auto stored = drainAll(drain, &outcomes);
    EXPECT_EQ(stored, qzttest::readJournal(dir.file("journal"))[sim.ports()[0]]);
    EXPECT_EQ(outcomes.back(), Outcome::Empty);
    EXPECT_EQ(drain.lastStored(), stored.back());
    EXPECT_EQ(qzttest::recordCount(sim.ports()[0]), 0);
}

// A crash after the commit and before the deletion: the restarted drain is
// handed the last stored record and must delete it without storing it again.
TEST(RecordDrain, RecordEqualToTheLastStoredIsDeletedNotStoredAgain) {
    qzttest::TempDir dir;
    qzttest::SimProcess sim({"--passes", "3", "--journal", dir.file("journal")}, 1);
    ASSERT_TRUE(sim.ready());
    auto journal = qzttest::readJournal(dir.file("journal"))[sim.ports()[0]];
    auto device = openDevice(sim.ports()[0]);
    RecordDrain drain(*device, journal[0]);
    std::vector<Outcome> outcomes;
    auto stored = drainAll(drain, &outcomes);
    EXPECT_EQ(stored, std::vector<std::string>(journal.begin() + 1, journal.end()));
    ASSERT_FALSE(outcomes.empty());
    EXPECT_EQ(outcomes[0], Outcome::AlreadyStored);
}

TEST(RecordDrain, FailedStoreDeletesNothing) {
    qzttest::SimProcess sim({"--passes", "3"}, 1);
    ASSERT_TRUE(sim.ready());
    auto device = openDevice(sim.ports()[0]);
    RecordDrain drain(*device, "");
    for (int i = 0; i < 3; ++i) {
        RecordDrain::Step s = drain.step([](const std::string&) { return false; });
        EXPECT_EQ(s.outcome, Outcome::StoreFailed);
    }
    EXPECT_EQ(drain.lastStored(), "");
    EXPECT_EQ(qzttest::recordCount(sim.ports()[0]), 3);
}

// Deletions answered "9": some were carried out and their confirmation lost,
// some never reached the controller.  The re-read must tell them apart, so
// that nothing is stored twice and nothing deleted unread.
TEST(RecordDrain, UnconfirmedDeletionsNeitherLoseNorDouble) {
    qzttest::TempDir dir;
    qzttest::SimProcess sim({"--passes", "8", "--journal", dir.file("journal"), "--fault-command",
                             "22", "--drop", "0.5", "--drop-request", "0.4", "--seed", "5"},
                            1);
    ASSERT_TRUE(sim.ready());
    auto device = openDevice(sim.ports()[0]);
    RecordDrain drain(*device, "");
    std::vector<Outcome> outcomes;
    auto stored = drainAll(drain, &outcomes);
    EXPECT_EQ(stored, qzttest::readJournal(dir.file("journal"))[sim.ports()[0]]);
    EXPECT_EQ(outcomes.back(), Outcome::Empty);
}

// A collector that no longer holds the device (its store says so) must not
// delete, neither right after its commit nor for a record stored before.
TEST(RecordDrain, NoDeletionWhenRefusedAndTheCommitStillCounts) {
    qzttest::SimProcess sim({"--passes", "2"}, 1);
    ASSERT_TRUE(sim.ready());
    auto device = openDevice(sim.ports()[0]);
    RecordDrain drain(*device, "");
    int commits = 0;
    auto persist = [&](const std::string&) { return ++commits > 0; };
    auto refuse = [] { return false; };
    RecordDrain::Step first = drain.step(persist, refuse);
    EXPECT_EQ(first.outcome, Outcome::StoreFailed);
    EXPECT_EQ(drain.lastStored(), first.payload);  // committed, so never stored again
    EXPECT_EQ(drain.step(persist, refuse).outcome, Outcome::StoreFailed);
    EXPECT_EQ(commits, 1);
    EXPECT_EQ(qzttest::recordCount(sim.ports()[0]), 2);

    EXPECT_EQ(drain.step(persist, [] { return true; }).outcome, Outcome::AlreadyStored);
    EXPECT_EQ(qzttest::recordCount(sim.ports()[0]), 1);
    EXPECT_EQ(commits, 1);
}

TEST(RecordDrain, SilentDeviceIsReportedAndNothingStored) {
    auto device = openDevice(qzttest::freeLoopbackPort());
    RecordDrain drain(*device, "");
    bool called = false;
    RecordDrain::Step s = drain.step([&](const std::string&) { return called = true; });
    EXPECT_EQ(s.outcome, Outcome::DeviceFailed);
    EXPECT_FALSE(called);
}

}  // namespace
