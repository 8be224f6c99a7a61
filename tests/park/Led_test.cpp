#include <gtest/gtest.h>
#include <qztsdk/UdpTunnel.h>
#include <qztsdk/VokUdpObj.h>

#include <chrono>
#include <thread>

#include "support/test_util.h"
#include "support/udp_peer.h"

using namespace qzt_test;
using Clock = std::chrono::steady_clock;

namespace {

// A device object with a real UDP tunnel to a board played by a loopback
// peer.
class LedBoardTest : public ::testing::Test {
protected:
    void SetUp() override {
        vok = std::make_unique<CVokUdpObj>(ip, static_cast<short>(board.port()));
        tunnel = new UdpTunnel(ip, static_cast<short>(board.port()));
        ASSERT_TRUE(tunnel->open());
        vok->setDataTunnel(tunnel);
    }
    void TearDown() override { tunnel->close(); }

    char ip[16] = "127.0.0.1";
    UdpPeer board;
    std::unique_ptr<CVokUdpObj> vok;
    UdpTunnel* tunnel = nullptr;
};

TEST_F(LedBoardTest, FramesOnTheWireAndAnswers) {
    vok->setAddrNo(0x01);
    board.answerAlways(hexBytes("0B 20 24 05 06 B0"));
    EXPECT_EQ(vok->led_readTime(), "20240506");
    board.answerAlways(hexBytes("0B FF 00 B0"));
    vok->setAddrNo(0x22);
    EXPECT_EQ(vok->led_setFreeLot("0102"), "0");
    auto requests = board.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(hexOf(requests[0]), "0A01013131");
    EXPECT_EQ(hexOf(requests[1]), "0A222233330102");
}

TEST_F(LedBoardTest, OneByteAnswerFailsWithoutASecondSend) {
    board.answerAlways(hexBytes("0B"));
    EXPECT_EQ(vok->led_init(), "9");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(board.requestCount(), 1u);
}

TEST_F(LedBoardTest, SilentBoardIsSentTheFrameTwice) {
    auto start = Clock::now();
    EXPECT_EQ(vok->led_mantanance(), "9");
    auto elapsed = Clock::now() - start;
    EXPECT_EQ(board.requestCount(), 2u);
    // Two tries of 40 ms and two receives of about 420 ms each.
    EXPECT_GT(elapsed, std::chrono::milliseconds(1600));
    EXPECT_LT(elapsed, std::chrono::milliseconds(4000));
    EXPECT_EQ(vok->led_openDevice(), 0);
}

TEST_F(LedBoardTest, StaleDatagramIsReadAsTheAnswer) {
    // Provoke an answer the board sends late, after the exchange has given
    // up; the next LED exchange takes it as its own answer.
    board.answerAlways(hexBytes("0B 77 B0"));
    EXPECT_EQ(vok->led_readTime(), "77");
    board.setHandler([](const Bytes&) { return std::vector<Datagram>{}; });
    board.sendTo(board.lastSender(), hexBytes("0B 55 66 B0"));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(vok->led_goodbye("0001"), "5566");
}

TEST_F(LedBoardTest, ProbeWantsData) {
    board.answerAlways(hexBytes("0B 12 34 B0"));
    EXPECT_EQ(vok->led_openDevice(), 1);
    board.answerAlways(hexBytes("0B FF B0"));
    EXPECT_EQ(vok->led_openDevice(), 0);
}

}  // namespace
