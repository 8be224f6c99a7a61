/*
 * Runs a UdpTunnel over real loopback sockets against a scripted UdpPeer and checks what is sent,
 * what recv() returns and how long it takes. The fixture opens the tunnel on the peer's port.
 * ping() then makes the peer learn the tunnel's address and sets off the script, and receive()
 * sets the timeout and reads. A test that needs an answer therefore sets the script first, pings
 * second and reads last. Lower time bounds lie a little under multiples of the 20 ms receive step,
 * and upper bounds are wide so that a busy machine can still pass.
 */
#include <gtest/gtest.h>
#include <qztsdk/UdpTunnel.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "support/test_util.h"
#include "support/udp_peer.h"

using namespace qzt_test;
using Clock = std::chrono::steady_clock;

namespace {

long msSince(Clock::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// A tunnel to a scripted peer on 127.0.0.1.
class TunnelTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The cast makes ports above 32767 negative, for example 50000 becomes -15536, but the 16
        // bits stay the same.
        tunnel = std::make_unique<UdpTunnel>("127.0.0.1", static_cast<short>(peer.port()));
        ASSERT_TRUE(tunnel->open());
    }
    void TearDown() override { tunnel->close(); }

    // Sends one request and waits until the peer has seen it.
    void ping() {
        const unsigned char hello[] = {0x01};
        // Counted before the send: read afterwards, it might already include this request, and the
        // wait for one more would run out.
        const size_t seen = peer.requestCount();
        ASSERT_EQ(tunnel->send(hello, 1), 1);
        ASSERT_TRUE(peer.waitForRequests(seen + 1, 2000));
    }

    int receive(int timeoutMs, unsigned char* buffer, int size) {
        tunnel->setTimeOut(timeoutMs);
        return tunnel->recv(buffer, size);
    }

    UdpPeer peer;
    // Declared after peer, so it is destroyed first, while the peer still exists.
    std::unique_ptr<UdpTunnel> tunnel;
};

TEST_F(TunnelTest, SendsOneDatagramToTheDevice) {
    const unsigned char frame[] = {0xA5, 0x51, 0x51, 0x5A};
    // send() returns 1 for success, not a byte count: four bytes go out here.
    EXPECT_EQ(tunnel->send(frame, 4), 1);
    ASSERT_TRUE(peer.waitForRequests(1, 2000));
    EXPECT_EQ(peer.requests()[0], hexBytes("A551515A"));
}

TEST_F(TunnelTest, JoinsDatagramsThatFollowWithinOneStep) {
    peer.setHandler([](const Bytes&) {
        return std::vector<Datagram>{{hexBytes("AC 02"), 0}, {hexBytes("88 00 00 CA"), 8}};
    });
    ping();
    // Let both datagrams arrive first, so that the join does not depend on
    // how the peer thread is scheduled.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    unsigned char buffer[2048];
    // Both parts are waiting by now, so recv() has to append the second to the first instead of
    // returning after two bytes.
    int n = receive(400, buffer, sizeof(buffer));
    EXPECT_EQ(hexOf(Bytes(buffer, buffer + n)), "AC02880000CA");
}

TEST_F(TunnelTest, AnswerIsSeenAfterTwoSteps) {
    peer.answerAlways(hexBytes("AC 02 88 00 00 CA"));
    ping();
    unsigned char buffer[64];
    auto start = Clock::now();
    EXPECT_EQ(receive(3000, buffer, sizeof(buffer)), 6);
    long elapsed = msSince(start);
    // Two steps are 40 ms; 38 leaves room for timer and rounding differences, as msSince() cuts
    // off fractions.
    EXPECT_GE(elapsed, 38);    // one step before the answer, one to see the end
    EXPECT_LT(elapsed, 1500);  // far from the timeout
}

TEST_F(TunnelTest, DatagramFromAnotherAddressIsDropped) {
    ping();
    UdpPeer stranger("127.0.0.2");
    stranger.sendTo(peer.lastSender(), hexBytes("AC 00 11 00 00 CA"));
    unsigned char buffer[64];
    auto start = Clock::now();
    EXPECT_EQ(receive(100, buffer, sizeof(buffer)), 0);
    EXPECT_GE(msSince(start), 100);  // the wait went on as after an empty read

    // A stranger's datagram before the device's answer does not end the wait.
    peer.setHandler([](const Bytes&) {
        return std::vector<Datagram>{{hexBytes("AC 03 22 00 00 CA"), 60}};
    });
    ping();
    stranger.sendTo(peer.lastSender(), hexBytes("AC 00 11 00 00 CA"));
    int n = receive(3000, buffer, sizeof(buffer));
    EXPECT_EQ(hexOf(Bytes(buffer, buffer + n)), "AC03220000CA");
}

TEST_F(TunnelTest, DatagramLargerThanTheBufferIsCut) {
    Bytes big(300, 0x5A);
    peer.answerAlways(big);
    ping();
    unsigned char buffer[128];
    EXPECT_EQ(receive(3000, buffer, sizeof(buffer)), 128);
    // The last byte of the buffer is filled too, so no room is kept for a terminator.
    EXPECT_EQ(buffer[127], 0x5A);
}

TEST_F(TunnelTest, TimeoutCountsDownInSteps) {
    unsigned char buffer[16];
    struct Case {
        int timeout;
        long minMs, maxMs;
    } cases[] = {{0, 18, 1000}, {20, 38, 1000}, {100, 115, 1500}};
    // One step is slept even for timeout 0, and one more for each full 20 ms: 0 takes 20 ms, 20
    // takes 40 ms and 100 takes 120 ms. The lower bounds sit 2 to 5 ms below these.
    for (const Case& c : cases) {
        auto start = Clock::now();
        EXPECT_EQ(receive(c.timeout, buffer, sizeof(buffer)), 0);
        long elapsed = msSince(start);
        EXPECT_GE(elapsed, c.minMs) << c.timeout;
        EXPECT_LT(elapsed, c.maxMs) << c.timeout;
    }
}

TEST_F(TunnelTest, NegativeSixteenBitTimeoutReturnsAtOnce) {
    peer.answerAlways(hexBytes("AC 02 88 00 00 CA"));
    ping();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // answer is waiting
    unsigned char buffer[16];
    long fastest = 1000000;
    // As signed 16-bit numbers these are -32768, -1, -1 and -32768. The answer stays in the socket
    // during these calls, and the last check of the test reads it.
    for (int timeout : {32768, -1, 65535, 0x18000}) {
        auto start = Clock::now();
        EXPECT_EQ(receive(timeout, buffer, sizeof(buffer)), 0) << timeout;
        // The best of four runs counts, so a single scheduling delay does not fail the test.
        fastest = std::min(fastest, msSince(start));
    }
    EXPECT_LT(fastest, 10) << "no 20 ms step was slept";
    // Only the low 16 bits count: 65536 + 20 waits like 20 and reads the answer.
    EXPECT_EQ(receive(65536 + 20, buffer, sizeof(buffer)), 6);
}

TEST_F(TunnelTest, ResetDropsOneWaitingDatagram) {
    long fastest = 1000000;
    for (int i = 0; i < 3; ++i) {
        auto start = Clock::now();
        EXPECT_EQ(tunnel->resetRecvBuffer(), 1);  // empty socket: at once
        fastest = std::min(fastest, msSince(start));
    }
    EXPECT_LT(fastest, 10);

    peer.setHandler([](const Bytes&) {
        return std::vector<Datagram>{{hexBytes("01"), 0}, {hexBytes("02"), 0}};
    });
    ping();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The result is 1 here as on the empty socket above, so it does not tell whether a datagram
    // was dropped.
    EXPECT_EQ(tunnel->resetRecvBuffer(), 1);
    unsigned char buffer[16];
    int n = receive(0, buffer, sizeof(buffer));
    EXPECT_EQ(hexOf(Bytes(buffer, buffer + n)), "02");
}

TEST(UdpTunnelName, ShowsThePortAsSignedSixteenBits) {
    UdpTunnel high("192.168.1.100", static_cast<short>(40000));
    // 40000 - 65536 = -25536.
    EXPECT_STREQ(high.m_tunnelName, "192.168.1.100:-25536");
    UdpTunnel bad("not an address", 5000);
    // Text that does not parse shows as the address with all bits set, the value of INADDR_NONE,
    // while getDeviceIp() keeps the text as given.
    EXPECT_STREQ(bad.m_tunnelName, "255.255.255.255:5000");
    EXPECT_EQ(bad.getDeviceIp(), "not an address");
    EXPECT_EQ(bad.recvRaw(nullptr, 0), 0);
}

TEST(UdpTunnelLifecycle, CloseReleasesTheSocketOnce) {
    UdpTunnel tunnel("127.0.0.1", 9);
    // No peer runs in this test: opening a UDP socket needs no answer from the other side.
    ASSERT_TRUE(tunnel.open());
    int fd = tunnel.sck;
    EXPECT_GE(fd, 0);
    tunnel.close();
    tunnel.close();  // second close does nothing
    // -1 marks the tunnel as closed. The system may hand the old descriptor number out again, so
    // releasing it twice could close an unrelated file.
    EXPECT_EQ(tunnel.sck, -1);
}

}  // namespace
