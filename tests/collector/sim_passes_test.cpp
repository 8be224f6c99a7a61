// The simulator's pass traffic: generated records, the journal, the
// capacity with its overwrite switch, and the state kept across a restart.
#include <gtest/gtest.h>
#include <qztsdk/UdpTunnel.h>
#include <qztsdk/VokUdpObj.h>

#include <memory>
#include <set>
#include <thread>

#include "collector_support.h"

namespace {

std::unique_ptr<CVokUdpObj> openDevice(int port) {
    char ip[] = "127.0.0.1";
    auto device = std::make_unique<CVokUdpObj>(ip, static_cast<short>(port));
    auto* tunnel = new UdpTunnel("127.0.0.1", static_cast<short>(port));
    EXPECT_TRUE(tunnel->open());
    device->setDataTunnel(tunnel);
    return device;
}

std::string oldest(int port) {
    std::string r = openDevice(port)->park_readRecord();
    return r.rfind("05##", 0) == 0 ? r.substr(4) : r;
}

TEST(SimPasses, GeneratedRecordsDependOnTheSeedAndNeverRepeat) {
    qzttest::TempDir dir;
    auto journalOf = [&](const std::string& name, const std::string& seed) {
        qzttest::SimProcess sim({"--passes", "300", "--journal", dir.file(name), "--seed", seed},
                                2);
        EXPECT_TRUE(sim.ready());
        // In command-line order: the ports differ from run to run.
        std::vector<std::vector<std::string>> out;
        auto journal = qzttest::readJournal(dir.file(name));
        for (int port : sim.ports()) {
            out.push_back(journal[port]);
        }
        return out;
    };
    auto a = journalOf("a", "9");
    auto b = journalOf("b", "9");
    auto c = journalOf("c", "10");
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    for (const auto& records : a) {
        ASSERT_EQ(records.size(), 300u);
        EXPECT_EQ(std::set<std::string>(records.begin(), records.end()).size(), 300u);
        for (const auto& r : records) {
            EXPECT_EQ(r.size(), 32u);
            for (size_t i = 0; i < r.size(); i += 2) {
                EXPECT_NE(r.substr(i, 2), "CA") << r;
                EXPECT_NE(r.substr(i, 2), "AC") << r;
            }
        }
    }
    EXPECT_NE(a[0], a[1]);  // two controllers, two different streams
}

// Full with the overwrite switch off: new passes are not recorded (nor
// journaled).  Switched on: the oldest record makes room.
TEST(SimPasses, CapacityRefusesOrOverwritesAsTheSetupSays) {
    qzttest::TempDir dir;
    const std::string journal = dir.file("journal");
    qzttest::SimProcess sim(
        {"--passes", "5", "--capacity", "3", "--pass-rate", "20", "--journal", journal}, 1);
    ASSERT_TRUE(sim.ready());
    const int port = sim.ports()[0];
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(qzttest::recordCount(port), 3);
    auto lines = qzttest::readJournal(journal)[port];
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(oldest(port), lines[0]);

    EXPECT_EQ(openDevice(port)->park_writeSystemSetup(4, 1), "0");
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(qzttest::recordCount(port), 3);
    lines = qzttest::readJournal(journal)[port];
    ASSERT_GT(lines.size(), 5u);
    EXPECT_NE(oldest(port), lines[0]);
}

// A restart from the state file keeps the queue as it was (a deletion
// included) and goes on numbering where it stopped.
TEST(SimPasses, StateKeepsTheQueueAcrossARestart) {
    qzttest::TempDir dir;
    const std::string journal = dir.file("journal");
    const std::string state = dir.file("state");
    std::vector<int> ports;
    {
        qzttest::SimProcess sim({"--passes", "4", "--journal", journal, "--state", state}, 1);
        ASSERT_TRUE(sim.ready());
        ports = sim.ports();
        EXPECT_EQ(openDevice(ports[0])->park_deleteRecord(), "0");
        ASSERT_TRUE(sim.stop());
    }
    qzttest::SimProcess again({"--journal", journal, "--state", state, "--pass-rate", "10"}, 1,
                              ports);
    ASSERT_TRUE(again.ready());
    auto lines = qzttest::readJournal(journal)[ports[0]];
    EXPECT_EQ(oldest(ports[0]), lines[1]);
    std::this_thread::sleep_for(std::chrono::milliseconds(350));
    ASSERT_TRUE(again.stop());
    lines = qzttest::readJournal(journal)[ports[0]];
    ASSERT_GT(lines.size(), 4u);  // no new pre-loaded records, the new passes continue the stream
    EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()).size(), lines.size());
}

}  // namespace
