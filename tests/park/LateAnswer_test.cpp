// A controller that answers every command once, late: after more than the
// command's timeout and less than twice it.  The answers carry no sequence
// number, so only the device object's account of its unanswered sends keeps
// a late answer from becoming the next command's answer.
#include <gtest/gtest.h>
#include <qztsdk/VokDll.h>
#include <qztsdk/outcome.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "support/test_util.h"
#include "support/udp_peer.h"

using namespace qzt_test;
using Clock = std::chrono::steady_clock;

namespace {

// Sends datagrams at given times from the peer's socket, on its own thread,
// so that a late answer does not hold up the peer's next request.
class AnswerScheduler {
public:
    explicit AnswerScheduler(UdpPeer& peer) : m_peer(peer), m_thread([this] { run(); }) {}
    ~AnswerScheduler() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_cv.notify_all();
        m_thread.join();
    }
    void at(Clock::time_point when, const sockaddr_in& to, const Bytes& bytes) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_due.emplace(when, Pending{to, bytes});
        }
        m_cv.notify_all();
    }

private:
    struct Pending {
        sockaddr_in to;
        Bytes bytes;
    };
    void run() {
        std::unique_lock<std::mutex> lock(m_mutex);
        while (!m_stop) {
            if (m_due.empty()) {
                m_cv.wait_for(lock, std::chrono::milliseconds(50));
                continue;
            }
            auto first = m_due.begin();
            if (Clock::now() < first->first) {
                m_cv.wait_until(lock, first->first);
                continue;
            }
            Pending p = first->second;
            m_due.erase(first);
            lock.unlock();
            m_peer.sendTo(p.to, p.bytes);
            lock.lock();
        }
    }

    UdpPeer& m_peer;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::multimap<Clock::time_point, Pending> m_due;
    bool m_stop = false;
    std::thread m_thread;
};

// Command code of a command frame, and its answer and timeout.
struct Behaviour {
    const char* answer;
    int timeoutMs;
};
const std::map<uint8_t, Behaviour> kBehaviour = {
    {0x05, {"AC 02 88 00 00 CA", 600}},                    // probe
    {0x03, {"AC 03 24 05 06 01 10 20 30 00 00 CA", 400}},  // clock
    {0x06, {"AC 02 88 00 2A 00 00 CA", 400}},              // record count 42
    {0x07, {"AC 05 01 02 33 44 00 00 CA", 500}},           // one record
};

TEST(LateAnswer, NoCallTakesAnotherCallsAnswer) {
    UdpPeer peer;
    AnswerScheduler scheduler(peer);
    std::mt19937 random(7);
    peer.setHandler([&](const Bytes& request) {
        if (request.size() >= 12) {
            auto it = kBehaviour.find(request[5]);
            if (it != kBehaviour.end()) {
                // Between the timeout (plus a polling step) and twice the
                // timeout, with a margin either side.
                const int t = it->second.timeoutMs;
                std::uniform_int_distribution<int> delay(t + 40, 2 * t - 40);
                scheduler.at(Clock::now() + std::chrono::milliseconds(delay(random)),
                             peer.lastSender(), hexBytes(it->second.answer));
            }
        }
        return std::vector<Datagram>{};
    });

    QZT_SDK_HANDLE h = QZT_Park_OpenDevice_TCP("127.0.0.1", static_cast<short>(peer.port()));
    ASSERT_NE(h, 0) << qzt::lastOutcome().message;

    const int kCalls = 9;
    int right = 0;
    for (int call = 0; call < kCalls; ++call) {
        char buffer[64] = {0};
        switch (call % 3) {
            case 0: {
                const int rc = QZT_Park_ReadTime(h, buffer, sizeof(buffer));
                if (rc == 0) {
                    EXPECT_STREQ(buffer, "24050601102030") << "call " << call;
                    ++right;
                }
                break;
            }
            case 1: {
                const int count = QZT_Park_GetRecordCount(h);
                if (count != -1) {
                    EXPECT_EQ(count, 42) << "call " << call;
                    ++right;
                }
                break;
            }
            case 2: {
                const int rc = QZT_Park_ReadRecord(h, buffer, sizeof(buffer));
                if (rc == 0) {
                    EXPECT_STREQ(buffer, "05##3344") << "call " << call;
                    ++right;
                }
                break;
            }
        }
    }
    // A late answer to the first try lands in the second try of the same
    // call, so most calls succeed.
    EXPECT_GE(right, kCalls / 2);
    QZT_Park_CloseDevice(h);
}

}  // namespace
