// qztd behind a hostile network (qzt_udp_relay duplicating, delaying and
// reordering the controllers' answers), killed with SIGKILL at random
// moments while passes keep coming, in both wait modes: in the end the store
// holds exactly the records of the simulator's journal, each once.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <random>
#include <thread>

#include "collector_support.h"

namespace {

using Clock = std::chrono::steady_clock;
using Stores = std::map<std::string, std::vector<std::string>>;

// Doubled records count too, so a total can reach the wanted number while the contents differ; the
// test uses it only to decide when to stop waiting.
size_t total(const Stores& s) {
    size_t n = 0;
    for (const auto& [name, records] : s) {
        n += records.size();
    }
    return n;
}

class HostileNetwork : public ::testing::TestWithParam<const char*> {};

TEST_P(HostileNetwork, KillsUnderLateAndDoubledAnswersNeitherLoseNorDouble) {
    const std::string mode = GetParam();
    qzttest::TempDir dir;
    const std::string journal = dir.file("journal");
    const std::string state = dir.file("state");
    // Held by pointer because the test replaces the simulator halfway through, while the relay
    // keeps running.
    auto sim = std::make_unique<qzttest::SimProcess>(
        std::vector<std::string>{"--passes", "10", "--pass-rate", "2", "--journal", journal,
                                 "--state", state},
        2);
    ASSERT_TRUE(sim->ready());
    const std::vector<int> simPorts = sim->ports();
    qzttest::RelayProcess relay(simPorts, {"--down-dup", "0.3", "--down-delay", "100",
                                           "--down-jitter", "100", "--seed", "31"});
    ASSERT_TRUE(relay.ready());

    const std::string config = dir.file("qztd.toml");
    {
        std::ofstream out(config);
        out << "[store]\nurl = \"sqlite://" << dir.file("records.db") << "\"\n"
            << "[service]\nwait = \"" << mode << "\"\n";
        for (size_t i = 0; i < simPorts.size(); ++i) {
            // The name carries the simulator's port but the traffic goes to the relay's. The
            // journal is keyed by the simulator's port, so only this name lets the store's lanes
            // match those in `want`.
            out << "[[device]]\nname = \"lane-" << simPorts[i]
                << "\"\naddress = \"127.0.0.1\"\nport = " << relay.ports()[i]
                << "\npoll_ms = 100\n";
        }
    }
    const std::vector<std::string> qztd{QZTD_PATH, "run", "--config", config};
    const std::string log = dir.file("qztd.log");

    // A fixed seed per mode makes the eight lifetimes repeat from run to run, though not the exact
    // point in qztd's work where each kill lands.
    std::mt19937 random(mode == "event" ? 7 : 8);
    std::uniform_int_distribution<int> lifetimeMs(200, 1200);
    for (int i = 0; i < 8; ++i) {
        pid_t pid = qzttest::spawnProcess(qztd, log, log);
        ASSERT_GT(pid, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(lifetimeMs(random)));
        kill(pid, SIGKILL);
        int status = 0;
        // Reaping the killed process before the next round keeps two collectors from running on
        // one store. An exit that was not by signal means qztd ended before the kill, so the round
        // proved nothing.
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "qztd exited by itself; see " << log;
    }

    // The passes stop (the simulator comes back with its queues on the same
    // ports) and one last qztd drains them.
    ASSERT_TRUE(sim->stop());
    // The new simulator is constructed before the assignment destroys the old one, so the stop
    // above must come first to free the ports.
    sim = std::make_unique<qzttest::SimProcess>(
        std::vector<std::string>{"--journal", journal, "--state", state}, 2, simPorts);
    ASSERT_TRUE(sim->ready());
    Stores want;
    for (auto& [port, records] : qzttest::readJournal(journal)) {
        want["lane-" + std::to_string(port)] = records;
    }
    pid_t last = qzttest::spawnProcess(qztd, log, log);
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    // Asks the simulator's own ports, bypassing the relay, so it still works after the relay has
    // stopped.
    auto emptied = [&] {
        return qzttest::recordCount(simPorts[0]) == 0 && qzttest::recordCount(simPorts[1]) == 0;
    };
    // A record is deleted only after its commit, so a full store can still leave one queued; both
    // conditions are needed. With `<`, a surplus record ends the wait and fails the comparison
    // below.
    while ((total(qzttest::readSqliteStore(dir.file("records.db"))) < total(want) || !emptied()) &&
           Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(qzttest::stopProcess(last, SIGTERM, std::chrono::seconds(10)), 0);
    const std::string counts = relay.stop();
    EXPECT_EQ(qzttest::readSqliteStore(dir.file("records.db")), want)
        << "relay: " << counts << "log: " << log;
    EXPECT_TRUE(emptied());
    std::printf("%s: %zu records, relay: %s", mode.c_str(), total(want), counts.c_str());
}

INSTANTIATE_TEST_SUITE_P(Modes, HostileNetwork, ::testing::Values("polling", "event"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             // GoogleTest accepts only letters, digits and underscores here, so a
                             // mode with a hyphen would need converting.
                             return std::string(info.param);
                         });

}  // namespace
