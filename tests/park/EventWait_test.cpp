// The event wait of the UDP tunnel: a whole answer returns without a poll
// step, anything else is joined by the polling rules; and how the mode is
// chosen (per tunnel, per handle, from the environment).
#include <gtest/gtest.h>
#include <qztsdk/UdpTunnel.h>
#include <qztsdk/VokDll.h>
#include <qztsdk/VokUdpObj.h>
#include <qztsdk/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "support/test_util.h"
#include "support/udp_peer.h"

using namespace qzt_test;
using Clock = std::chrono::steady_clock;
using qzt::WaitMode;

namespace {

long msSince(Clock::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// A status answer with its real check bytes, and one without.
const Bytes kWholeAnswer = hexBytes("AC 02 88 88 88 CA");
const Bytes kUncheckedAnswer = hexBytes("AC 02 88 00 00 CA");

// Sets $QZTSDK_WAIT for one scope and puts the previous value back.
class WaitVariable {
public:
    explicit WaitVariable(const char* value) {
        const char* old = getenv("QZTSDK_WAIT");
        m_had = old != nullptr;
        if (m_had)
            m_old = old;
        if (value == nullptr)
            unsetenv("QZTSDK_WAIT");
        else
            setenv("QZTSDK_WAIT", value, 1);
    }
    ~WaitVariable() {
        if (m_had)
            setenv("QZTSDK_WAIT", m_old.c_str(), 1);
        else
            unsetenv("QZTSDK_WAIT");
    }

private:
    bool m_had = false;
    std::string m_old;
};

// An event-mode tunnel to a scripted peer on 127.0.0.1.
class EventTunnelTest : public ::testing::Test {
protected:
    void SetUp() override {
        tunnel = std::make_unique<UdpTunnel>("127.0.0.1", static_cast<short>(peer.port()));
        ASSERT_TRUE(tunnel->open());
        tunnel->setWaitMode(WaitMode::Event);
        tunnel->setTx2(0xAC, 0xCA);
    }
    void TearDown() override { tunnel->close(); }

    void ping() {
        const unsigned char hello[] = {0x01};
        const size_t seen = peer.requestCount();
        ASSERT_EQ(tunnel->send(hello, 1), 1);
        ASSERT_TRUE(peer.waitForRequests(seen + 1, 2000));
    }
    // Sends, lets the whole scripted answer arrive, then receives.
    Bytes receiveAfter(int settleMs, int timeoutMs = 400) {
        ping();
        std::this_thread::sleep_for(std::chrono::milliseconds(settleMs));
        unsigned char buffer[2048];
        tunnel->setTimeOut(timeoutMs);
        const int n = tunnel->recv(buffer, sizeof(buffer));
        return Bytes(buffer, buffer + n);
    }

    UdpPeer peer;
    std::unique_ptr<UdpTunnel> tunnel;
};

// The polling wait cannot return in under one 20 ms step; the event wait
// returns a whole answer that is already there at once.  The fastest of three
// tries keeps a busy machine from deciding the test.
TEST_F(EventTunnelTest, WholeAnswerReturnsWithoutAPollStep) {
    peer.answerAlways(kWholeAnswer);
    long fastest = 1000000;
    for (int i = 0; i < 3; ++i) {
        ping();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        unsigned char buffer[64];
        tunnel->setTimeOut(400);
        const auto start = Clock::now();
        EXPECT_EQ(tunnel->recv(buffer, sizeof(buffer)), 6);
        fastest = std::min(fastest, msSince(start));
    }
    EXPECT_LT(fastest, 15);
}

// Split answers are joined until they are whole, also when the first piece
// happens to end in the end byte; answers sent back to back are still seen
// glued; check bytes that do not match fall back to the polling rules.
TEST_F(EventTunnelTest, JoinsAsPollingDoesUntilTheAnswerIsWhole) {
    struct Case {
        std::vector<Datagram> script;
        int settleMs;
        const char* expected;
        const char* why;
    } cases[] = {
        {{{hexBytes("AC 02"), 0}, {hexBytes("88 88 88 CA"), 8}},
         0,
         "AC02888888CA",
         "second piece 8 ms after the first"},
        {{{hexBytes("AC 03 11 22 CA"), 0}, {hexBytes("F9 FD CA"), 8}},
         0,
         "AC031122CAF9FDCA",
         "first piece ends in CA"},
        {{{kWholeAnswer, 0}, {kWholeAnswer, 0}},
         40,
         "AC02888888CAAC02888888CA",
         "two answers waiting together"},
        {{{kUncheckedAnswer, 0}, {hexBytes("01"), 8}},
         0,
         "AC02880000CA01",
         "unchecked answer: a datagram within 20 ms is joined"},
    };
    for (const Case& c : cases) {
        peer.setHandler([&](const Bytes&) { return c.script; });
        EXPECT_EQ(hexOf(receiveAfter(c.settleMs)), c.expected) << c.why;
        tunnel->resetRecvBuffer();
    }
}

// A run that is not whole ends as in polling: one step after the last
// datagram, not at once and not at the timeout.
TEST_F(EventTunnelTest, UncheckedAnswerEndsOneStepAfterItCame) {
    peer.answerAlways(kUncheckedAnswer);
    ping();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    unsigned char buffer[64];
    tunnel->setTimeOut(3000);
    const auto start = Clock::now();
    EXPECT_EQ(tunnel->recv(buffer, sizeof(buffer)), 6);
    const long elapsed = msSince(start);
    EXPECT_GE(elapsed, 18);
    EXPECT_LT(elapsed, 1500);
}

// The LED boards' answers and the deletion's confirmation are whole by their
// own rules (see isCompleteAnswerRun); a silent device costs what polling
// costs; the negative timeout still returns at once.
TEST_F(EventTunnelTest, OtherExchangesAndTimeouts) {
    tunnel->setTx2(0x0B, 0xB0);
    peer.answerAlways(hexBytes("0B FF B0"));
    EXPECT_EQ(hexOf(receiveAfter(20)), "0BFFB0");
    tunnel->setTx2(0x55, 0xAA);
    peer.answerAlways(kWholeAnswer);
    EXPECT_EQ(hexOf(receiveAfter(20)), "AC02888888CA");

    peer.stayQuiet();
    unsigned char buffer[16];
    struct Timing {
        int timeout;
        long minMs, maxMs;
    } timings[] = {{0, 18, 1000}, {30, 38, 1000}, {100, 115, 1500}, {32768, 0, 10}};
    for (const Timing& t : timings) {
        tunnel->setTimeOut(t.timeout);
        const auto start = Clock::now();
        EXPECT_EQ(tunnel->recv(buffer, sizeof(buffer)), 0) << t.timeout;
        const long elapsed = msSince(start);
        EXPECT_GE(elapsed, t.minMs) << t.timeout;
        EXPECT_LT(elapsed, t.maxMs) << t.timeout;
    }
}

// A closed socket is not a busy loop: the wait sleeps out its timeout.
TEST(EventTunnel, ClosedSocketWaitsOutTheTimeout) {
    UdpTunnel tunnel("127.0.0.1", 9);
    tunnel.setWaitMode(WaitMode::Event);
    unsigned char buffer[16];
    tunnel.setTimeOut(40);
    const auto start = Clock::now();
    EXPECT_EQ(tunnel.recv(buffer, sizeof(buffer)), 0);
    EXPECT_GE(msSince(start), 55);
}

TEST(WaitModeChoice, EnvironmentSetsTheModeOfNewTunnels) {
    struct Case {
        const char* value;
        WaitMode mode;
    } cases[] = {{nullptr, WaitMode::Polling},
                 {"event", WaitMode::Event},
                 {"polling", WaitMode::Polling},
                 {"EVENT", WaitMode::Polling},
                 {"", WaitMode::Polling}};
    for (const Case& c : cases) {
        WaitVariable variable(c.value);
        UdpTunnel tunnel("127.0.0.1", 9);
        EXPECT_EQ(tunnel.waitMode(), c.mode) << (c.value ? c.value : "(unset)");
    }
    UdpTunnel tunnel("127.0.0.1", 9);
    tunnel.setWaitMode(WaitMode::Event);
    EXPECT_EQ(tunnel.waitMode(), WaitMode::Event);
    tunnel.setWaitMode(WaitMode::Polling);
    EXPECT_EQ(tunnel.waitMode(), WaitMode::Polling);
}

TEST(WaitModeChoice, NamesReadAndWritten) {
    WaitMode mode = WaitMode::Polling;
    EXPECT_TRUE(qzt::parseWaitMode("event", mode));
    EXPECT_EQ(mode, WaitMode::Event);
    EXPECT_TRUE(qzt::parseWaitMode("polling", mode));
    EXPECT_EQ(mode, WaitMode::Polling);
    for (const char* bad : {"Event", "events", "", " event"}) {
        mode = WaitMode::Event;
        EXPECT_FALSE(qzt::parseWaitMode(bad, mode)) << bad;
        EXPECT_EQ(mode, WaitMode::Event) << bad;
    }
    EXPECT_FALSE(qzt::parseWaitMode(nullptr, mode));
    EXPECT_STREQ(qzt::waitModeName(WaitMode::Event), "event");
    EXPECT_STREQ(qzt::waitModeName(WaitMode::Polling), "polling");
}

// Per handle: the mode reaches the device's tunnel, and an answered command
// then needs no poll step; a handle that is not open is refused.
TEST(WaitModeChoice, PerHandle) {
    TempCwd dir;
    UdpPeer controller;
    controller.answerAlways(kWholeAnswer);
    WaitVariable polling("polling");
    const QZT_SDK_HANDLE h =
        QZT_Park_OpenDevice_TCP("127.0.0.1", static_cast<short>(controller.port()));
    ASSERT_NE(h, INVALID_QZTSDK_HANDLE);
    EXPECT_EQ(qzt::waitMode(h), WaitMode::Polling);
    ASSERT_TRUE(qzt::setWaitMode(h, WaitMode::Event));
    EXPECT_EQ(qzt::waitMode(h), WaitMode::Event);
    UdpTunnel* tunnel = dynamic_cast<UdpTunnel*>(GetParkVok(h)->m_dataTunnel);
    ASSERT_NE(tunnel, nullptr);
    EXPECT_EQ(tunnel->waitMode(), WaitMode::Event);

    long fastest = 1000000;
    for (int i = 0; i < 3; ++i) {
        const auto start = Clock::now();
        EXPECT_EQ(QZT_Park_EquipmentOutput(h, 0, 0), 0);
        fastest = std::min(fastest, msSince(start));
    }
    EXPECT_LT(fastest, 15);

    EXPECT_EQ(QZT_Park_CloseDevice(h), 1);
    EXPECT_FALSE(qzt::setWaitMode(h, WaitMode::Event));
    EXPECT_EQ(qzt::waitMode(h), WaitMode::Polling);
    EXPECT_FALSE(qzt::setWaitMode(INVALID_QZTSDK_HANDLE, WaitMode::Event));
}

// The LED boards' 40 ms pause before each send stays in event mode.
TEST(WaitModeChoice, LedPauseStaysInEventMode) {
    UdpPeer board;
    board.answerAlways(hexBytes("0B FF B0"));
    char ip[] = "127.0.0.1";
    CVokUdpObj vok(ip, static_cast<short>(board.port()));
    UdpTunnel* tunnel = new UdpTunnel(ip, static_cast<short>(board.port()));
    ASSERT_TRUE(tunnel->open());
    tunnel->setWaitMode(WaitMode::Event);
    vok.setDataTunnel(tunnel);
    const auto start = Clock::now();
    EXPECT_EQ(vok.led_init(), "0");
    const long elapsed = msSince(start);
    EXPECT_GE(elapsed, 40);
    EXPECT_LT(elapsed, 1000);
    tunnel->close();
}

}  // namespace
