// The exchange engine on a simulated clock: the rules of each profile row,
// and the window in which a late answer to an unanswered send is discarded.
#include <gtest/gtest.h>
#include <qztsdk/VokUdpObj.h>
#include <qztsdk/outcome.h>

#include <cstring>
#include <deque>
#include <functional>

#include "clock.h"
#include "exchange.h"
#include "support/test_util.h"

using namespace qzt::internal;
using qzt_test::Bytes;
using qzt_test::hexBytes;
using qzt_test::hexOf;
using Ms = std::chrono::milliseconds;

namespace {

// Time that moves only when someone sleeps on it.
class SimulatedClock : public Clock {
public:
    void sleepMs(unsigned long ms) override {
        sleeps.push_back(static_cast<int>(ms));
        m_now += Ms(ms);
    }
    TimePoint now() override { return m_now; }
    void advance(int ms) { m_now += Ms(ms); }
    int elapsedMs() const {
        return static_cast<int>(std::chrono::duration_cast<Ms>(m_now - TimePoint{}).count());
    }
    std::vector<int> sleeps;

private:
    TimePoint m_now{};
};

// A tunnel on the simulated clock: datagrams arrive at set times; a receive
// takes the first one that arrives within its timeout (or waits the whole
// timeout plus a polling step), a drain drops what has arrived.  `device`
// is called for every frame sent and may schedule answers.
class TimedTunnel : public IDataTunnel {
public:
    explicit TimedTunnel(SimulatedClock& clock) : m_clock(clock) {
        strcpy(m_tunnelName, "127.0.0.1:9000");
    }
    bool open() override { return true; }
    void close() override {}
    void setTx2(unsigned char stx, unsigned char etx) override {
        m_stx2 = stx;
        m_etx2 = etx;
    }
    void setTimeOut(int t) override { m_timeout = t; }
    int recv(unsigned char* buffer, int length) override {
        ++receives;
        const Clock::TimePoint deadline = m_clock.now() + Ms(m_timeout + 20);
        if (!m_arriving.empty() && m_arriving.front().first <= deadline) {
            auto [when, bytes] = m_arriving.front();
            m_arriving.pop_front();
            if (when > m_clock.now())
                m_clock.advance(
                    static_cast<int>(std::chrono::duration_cast<Ms>(when - m_clock.now()).count()));
            m_clock.advance(20);
            const int n = std::min(length, static_cast<int>(bytes.size()));
            memcpy(buffer, bytes.data(), static_cast<size_t>(n));
            return n;
        }
        m_clock.advance(m_timeout + 20);
        return 0;
    }
    int recvRaw(unsigned char*, int) override { return 0; }
    int send(const unsigned char* frame, int length) override {
        sent.emplace_back(frame, frame + length);
        if (failSends)
            return 0;
        if (device)
            device(sent.back());
        return 1;
    }
    int resetRecvBuffer() override {
        ++drains;
        while (!m_arriving.empty() && m_arriving.front().first <= m_clock.now())
            m_arriving.pop_front();
        return 1;
    }
    // `bytes` arrives `afterMs` from now (kept in order of arrival).
    void arrive(int afterMs, const Bytes& bytes) {
        const Clock::TimePoint when = m_clock.now() + Ms(afterMs);
        auto it = m_arriving.begin();
        while (it != m_arriving.end() && it->first <= when)
            ++it;
        m_arriving.insert(it, {when, bytes});
    }

    std::function<void(const Bytes&)> device;
    std::vector<Bytes> sent;
    bool failSends = false;
    int receives = 0;
    int drains = 0;

private:
    SimulatedClock& m_clock;
    std::deque<std::pair<Clock::TimePoint, Bytes>> m_arriving;
};

class EngineTest : public ::testing::Test {
protected:
    EngineTest() : vok(ip, 9000), tunnel(new TimedTunnel(clock)) {
        setClock(&clock);
        vok.setDataTunnel(tunnel);  // owned by vok
    }
    ~EngineTest() override { setClock(nullptr); }

    SimulatedClock clock;
    char ip[16] = "127.0.0.1";
    CVokUdpObj vok;
    TimedTunnel* tunnel;
};

// What one exchange of each profile does on a silent device, and after a
// failed send.
TEST_F(EngineTest, EachProfileRunsItsRules) {
    struct Case {
        const char* name;
        const ExchangeProfile& profile;
        bool failSends;
        size_t sends;
        int receives;
        int drains;               // one before every try
        std::vector<int> sleeps;  // pauses other than the tunnel's waiting
    } cases[] = {
        {"command", kCommandProfile, false, 2, 2, 2, {}},
        {"command, failing send", kCommandProfile, true, 2, 0, 2, {}},
        {"led", kLedProfile, false, 2, 4, 0, {40, 40}},
        {"led, failing send", kLedProfile, true, 1, 0, 0, {40}},
        {"delete", kDeleteProfile, false, 1, 2, 0, {}},
        {"delete, failing send", kDeleteProfile, true, 1, 0, 0, {}},
    };
    for (const Case& c : cases) {
        TimedTunnel* t = new TimedTunnel(clock);
        char name[16] = "127.0.0.1";
        CVokUdpObj device(name, 9000);
        device.setDataTunnel(t);
        t->failSends = c.failSends;
        clock.sleeps.clear();
        EXPECT_EQ(runExchange(device, c.profile, 0x31, "", 400), "9") << c.name;
        EXPECT_EQ(t->sent.size(), c.sends) << c.name;
        EXPECT_EQ(t->receives, c.receives) << c.name;
        EXPECT_EQ(t->drains, c.drains) << c.name;
        EXPECT_EQ(clock.sleeps, c.sleeps) << c.name;
        EXPECT_EQ(qzt::lastOutcome().kind,
                  c.failSends ? qzt::OutcomeKind::SendFailed : qzt::OutcomeKind::NoAnswer)
            << c.name;
    }
}

// After an exchange with a silent try, the next exchange waits until twice a
// try's wait has passed since its last send, then drains, then sends.  An
// exchange after one whose every send was answered pays nothing.
TEST_F(EngineTest, LateAnswerWindowFallsOnlyAfterAnUnansweredSend) {
    tunnel->device = [this](const Bytes&) { tunnel->arrive(0, hexBytes("AC 02 88 00 00 CA")); };
    EXPECT_EQ(vok.park_readTime(), "0");
    clock.sleeps.clear();
    const int drainsBefore = tunnel->drains;
    EXPECT_EQ(vok.park_readTime(), "0");
    EXPECT_TRUE(clock.sleeps.empty()) << "no wait after a clean exchange";
    EXPECT_EQ(tunnel->drains, drainsBefore + 1) << "only the usual drain";

    // An unusable answer still answered its send: no wait either.
    bool first = true;
    tunnel->device = [&](const Bytes&) {
        tunnel->arrive(0, hexBytes(first ? "AC 06 00 00 CA" : "AC 02 88 00 00 CA"));
        first = false;
    };
    EXPECT_EQ(vok.park_readTime(), "0");
    tunnel->device = [this](const Bytes&) { tunnel->arrive(0, hexBytes("AC 02 88 00 00 CA")); };
    clock.sleeps.clear();
    EXPECT_EQ(vok.park_readTime(), "0");
    EXPECT_TRUE(clock.sleeps.empty()) << "no wait after a retry that was answered";

    tunnel->device = nullptr;
    EXPECT_EQ(vok.park_readTime(), "9");  // two silent tries of 420 ms
    const int lastSendAt = clock.elapsedMs() - 420;
    tunnel->device = [this](const Bytes&) { tunnel->arrive(0, hexBytes("AC 02 88 00 00 CA")); };
    clock.sleeps.clear();
    const int sentBefore = static_cast<int>(tunnel->sent.size());
    const int drains = tunnel->drains;
    EXPECT_EQ(vok.park_readTime(), "0");
    ASSERT_EQ(clock.sleeps.size(), 1u);
    EXPECT_EQ(lastSendAt + 2 * 420, clock.elapsedMs() - 20) << "window end, then one answer step";
    EXPECT_EQ(tunnel->drains, drains + 2) << "the window's drain and the usual one";
    EXPECT_EQ(static_cast<int>(tunnel->sent.size()), sentBefore + 1);
}

// A device that answers every send once, between the timeout and twice the
// timeout: each command gets its own answer or "9", never another's.
TEST_F(EngineTest, LateAnswersNeverBecomeTheNextCommandsAnswer) {
    int delay = 430;
    tunnel->device = [&](const Bytes& frame) {
        const uint8_t command = frame[5];
        const char* answer = command == 0x03 ? "AC 03 11 11 00 00 CA" : "AC 03 66 66 00 00 CA";
        tunnel->arrive(delay, hexBytes(answer));
        delay = delay >= 780 ? 430 : delay + 70;
    };
    int right = 0;
    for (int call = 0; call < 40; ++call) {
        const bool clockRead = call % 2 == 0;
        const std::string r = clockRead ? vok.park_readTime() : vok.park_getRecordCount();
        if (r == "9")
            continue;
        EXPECT_EQ(r, clockRead ? "1111" : "6666") << "call " << call;
        ++right;
    }
    EXPECT_GE(right, 20);
}

}  // namespace
