// The exactly-once drain behind a hostile network: a relay between the drain
// and the simulator duplicates, delays and reorders datagrams, and the
// simulator's journal is the truth.  Also the drain's rare paths one by one.
#include <gtest/gtest.h>
#include <qztsdk/UdpTunnel.h>
#include <qztsdk/VokUdpObj.h>

#include <chrono>
#include <memory>
#include <set>

#include "collector_support.h"
#include "drain.h"

namespace {

using qzttools::DrainOptions;
using qzttools::RecordDrain;
using Outcome = RecordDrain::Outcome;
using Clock = std::chrono::steady_clock;

std::unique_ptr<CVokUdpObj> openDevice(int port, qzt::WaitMode mode) {
    char ip[] = "127.0.0.1";
    auto device = std::make_unique<CVokUdpObj>(ip, static_cast<short>(port));
    auto* tunnel = new UdpTunnel("127.0.0.1", static_cast<short>(port));
    EXPECT_TRUE(tunnel->open());
    tunnel->setWaitMode(mode);
    device->setDataTunnel(tunnel);
    return device;
}

struct DrainRun {
    std::vector<std::string> stored;
    std::vector<RecordDrain::Step> steps;
    int64_t lost = 0;
};

// Steps until the controller (asked directly, past the relay) is empty,
// bounded in steps and time, collecting what was persisted.  A stale
// deletion confirmation reads like an empty queue, so "empty" from the drain
// alone does not end it.
DrainRun drainAll(RecordDrain& drain, int simPort, int maxSteps = 400) {
    DrainRun run;
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    bool empty = false;
    for (int i = 0; i < maxSteps && !empty && Clock::now() < deadline; ++i) {
        RecordDrain::Step s = drain.step([&](const std::string& p) {
            run.stored.push_back(p);
            return true;
        });
        run.lost += s.recordsLost;
        empty = s.outcome == Outcome::Empty && qzttest::recordCount(simPort) == 0;
        run.steps.push_back(s);
    }
    return run;
}

// Nothing doubled, nothing out of order: `stored` is `journal` with some
// records left out.
void expectJournalWithGaps(const std::vector<std::string>& stored,
                           const std::vector<std::string>& journal) {
    std::set<std::string> seen(stored.begin(), stored.end());
    EXPECT_EQ(seen.size(), stored.size()) << "a record was stored twice";
    size_t j = 0;
    for (const auto& p : stored) {
        while (j < journal.size() && journal[j] != p) {
            ++j;
        }
        EXPECT_LT(j, journal.size()) << "stored out of order or unknown: " << p;
    }
}

struct ModeCase {
    qzt::WaitMode mode;
    const char* name;
};
const ModeCase kModes[] = {{qzt::WaitMode::Polling, "polling"}, {qzt::WaitMode::Event, "event"}};

// Late and duplicated answers: a copy of an earlier read's answer that equals
// the last stored record must never make the drain delete an unread record.
// One ctest entry per fault and wait mode, so that they run side by side.
struct FaultCase {
    const char* name;
    std::vector<std::string> relay;
    qzt::WaitMode mode;
    bool requestsDoubled = false;  // verified deletions, losses expected
    int passes = 20;
    bool verify = false;  // verified deletions (qztd's default in the event wait)
};

class StaleAnswerFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(StaleAnswerFaults, NeitherLoseNorDouble) {
    const FaultCase& c = GetParam();
    qzttest::TempDir dir;
    qzttest::SimProcess sim(
        {"--passes", std::to_string(c.passes), "--journal", dir.file("journal")}, 1);
    ASSERT_TRUE(sim.ready());
    std::vector<std::string> relayOptions = c.relay;
    relayOptions.insert(relayOptions.end(), {"--seed", "29"});
    qzttest::RelayProcess relay(sim.ports(), relayOptions);
    ASSERT_TRUE(relay.ready());
    auto device = openDevice(relay.ports()[0], c.mode);
    DrainOptions options;
    // A stale count answer must not be reported as a loss either.
    options.verifyDeletions = c.requestsDoubled || c.verify;
    RecordDrain drain(*device, "", options);
    DrainRun run = drainAll(drain, sim.ports()[0]);
    const std::string counts = relay.stop();
    const auto journal = qzttest::readJournal(dir.file("journal"))[sim.ports()[0]];
    if (c.requestsDoubled) {
        // Double deletions cannot be undone: nothing doubled, nothing out of
        // order, and no more reported lost than is missing.  A duplicated
        // deletion frame delayed past the count that follows its deletion is
        // not seen (the protocol's limit; without delay every loss is
        // reported, DoubleDeletionsAreCountedExactly).
        expectJournalWithGaps(run.stored, journal);
        std::printf("%s: %zu of %zu stored, %lld reported lost; relay: %s", c.name,
                    run.stored.size(), journal.size(), static_cast<long long>(run.lost),
                    counts.c_str());
        EXPECT_LE(run.lost, static_cast<int64_t>(journal.size() - run.stored.size()));
    } else {
        EXPECT_EQ(run.stored, journal) << "relay: " << counts;
        if (c.mode == qzt::WaitMode::Event && c.verify) {
            // Counts around the deletions: a late count answer and its copy
            // can arrive as an agreeing pair and make one deletion look like
            // two (a false report, nothing lost); seen under heavy load, at
            // most one a run.
            EXPECT_LE(run.lost, 1) << "relay: " << counts;
        } else {
            EXPECT_EQ(run.lost, 0) << "relay: " << counts;
        }
    }
    EXPECT_EQ(qzttest::recordCount(sim.ports()[0]), 0);
}

const std::vector<std::string> kAnswersDoubledAndLate{"--down-dup", "0.3",           "--down-delay",
                                                      "100",        "--down-jitter", "100"};
// Late beyond the read's own wait (up to 700 ms), both ways, no copies.
const std::vector<std::string> kLate{"--down-delay", "300", "--down-jitter", "200",
                                     "--up-delay",   "100", "--up-jitter",   "100"};
const std::vector<std::string> kBothWays{"--down-dup",    "0.3", "--down-delay", "100",
                                         "--down-jitter", "100", "--up-dup",     "0.3",
                                         "--up-delay",    "100", "--up-jitter",  "100"};

INSTANTIATE_TEST_SUITE_P(
    Relay, StaleAnswerFaults,
    ::testing::Values(FaultCase{"AnswersDoubledAndLatePolling", kAnswersDoubledAndLate,
                                qzt::WaitMode::Polling},
                      FaultCase{"AnswersDoubledAndLateEvent", kAnswersDoubledAndLate,
                                qzt::WaitMode::Event, false, 20, true},
                      FaultCase{"LatePolling", kLate, qzt::WaitMode::Polling, false, 12},
                      FaultCase{"LateEvent", kLate, qzt::WaitMode::Event, false, 12},
                      FaultCase{"BothWaysPolling", kBothWays, qzt::WaitMode::Polling, true, 12},
                      FaultCase{"BothWaysEvent", kBothWays, qzt::WaitMode::Event, true, 12}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return info.param.name; });

// A deletion frame that reaches the controller twice deletes an unread
// record; with verified deletions every such loss is counted, and the
// counted losses are exactly what the store misses.
TEST(StaleAnswers, DoubleDeletionsAreCountedExactly) {
    for (const ModeCase& m : kModes) {
        qzttest::TempDir dir;
        qzttest::SimProcess sim({"--passes", "30", "--journal", dir.file("journal")}, 1);
        ASSERT_TRUE(sim.ready());
        qzttest::RelayProcess relay(sim.ports(), {"--up-dup", "0.1", "--seed", "24"});
        ASSERT_TRUE(relay.ready());
        auto device = openDevice(relay.ports()[0], m.mode);
        DrainOptions options;
        options.verifyDeletions = true;
        RecordDrain drain(*device, "", options);
        DrainRun run = drainAll(drain, sim.ports()[0]);
        const std::string counts = relay.stop();
        const auto journal = qzttest::readJournal(dir.file("journal"))[sim.ports()[0]];
        expectJournalWithGaps(run.stored, journal);
        EXPECT_EQ(run.lost, static_cast<int64_t>(journal.size() - run.stored.size()))
            << m.name << "; relay: " << counts;
        EXPECT_EQ(qzttest::recordCount(sim.ports()[0]), 0) << m.name;
    }
}

// A record stored before the last one comes back at the head (another
// collector stored later records meanwhile): it is deleted, not stored again.
TEST(StaleAnswers, OlderStoredRecordIsDeletedWithoutStoringIt) {
    qzttest::TempDir dir;
    qzttest::SimProcess sim({"--passes", "2", "--journal", dir.file("journal")}, 1);
    ASSERT_TRUE(sim.ready());
    auto journal = qzttest::readJournal(dir.file("journal"))[sim.ports()[0]];
    auto device = openDevice(sim.ports()[0], qzt::WaitMode::Polling);
    DrainOptions options;
    options.lateAnswerMs = 200;
    RecordDrain drain(*device, "", options);
    int commits = 0;
    auto persist = [&](const std::string&) { return ++commits > 0; };
    EXPECT_EQ(drain.step(persist, [] { return false; }).outcome, Outcome::StoreFailed);
    drain.setLastStored("00112233445566778899AABBCCDDEEFF");
    RecordDrain::Step s = drain.step(persist);
    EXPECT_EQ(s.outcome, Outcome::AlreadyStored);
    EXPECT_TRUE(s.olderRecord);
    EXPECT_TRUE(s.quietRead);
    EXPECT_EQ(s.payload, journal[0]);
    EXPECT_EQ(commits, 1);
    EXPECT_EQ(qzttest::recordCount(sim.ports()[0]), 1);
}

// With a sequence field, a record whose number does not follow the last
// stored one is stored only after a quiet re-read; the simulator's card
// number carries the sequence in BCD, so 09 -> 10 is such a jump.  A record
// equal to the last stored one after a restart costs one quiet window too;
// a normal step none.
TEST(StaleAnswers, SequenceJumpIsConfirmedByAQuietReread) {
    qzttest::TempDir dir;
    qzttest::SimProcess sim({"--passes", "12", "--journal", dir.file("journal")}, 1);
    ASSERT_TRUE(sim.ready());
    auto journal = qzttest::readJournal(dir.file("journal"))[sim.ports()[0]];
    auto device = openDevice(sim.ports()[0], qzt::WaitMode::Polling);
    DrainOptions options;
    options.lateAnswerMs = 200;
    options.sequenceOffset = 1;
    options.sequenceLength = 3;
    RecordDrain drain(*device, "", options);
    DrainRun run = drainAll(drain, sim.ports()[0]);
    EXPECT_EQ(run.stored, journal);
    int gaps = 0;
    int quiet = 0;
    for (const auto& s : run.steps) {
        gaps += s.sequenceGap ? 1 : 0;
        quiet += s.quietRead ? 1 : 0;
        if (s.sequenceGap) {
            EXPECT_EQ(s.payload, journal[10]);
        }
    }
    EXPECT_EQ(gaps, 1);
    EXPECT_EQ(quiet, 1);
}

// Records holding CA AC (card numbers are arbitrary bytes) drain like any
// other, in both wait modes.
TEST(StaleAnswers, RecordsWithEndAndStartBytesInsideDrain) {
    for (const ModeCase& m : kModes) {
        qzttest::TempDir dir;
        qzttest::SimProcess sim(
            {"--passes", "12", "--ca-ac-records", "--journal", dir.file("journal")}, 1);
        ASSERT_TRUE(sim.ready());
        auto journal = qzttest::readJournal(dir.file("journal"))[sim.ports()[0]];
        int withCaAc = 0;
        for (const auto& r : journal) {
            withCaAc += r.find("CAAC") != std::string::npos ? 1 : 0;
        }
        EXPECT_GE(withCaAc, 6);
        auto device = openDevice(sim.ports()[0], m.mode);
        RecordDrain drain(*device, "");
        DrainRun run = drainAll(drain, sim.ports()[0], 60);
        EXPECT_EQ(run.stored, journal) << m.name;
        EXPECT_EQ(qzttest::recordCount(sim.ports()[0]), 0) << m.name;
    }
}

}  // namespace
