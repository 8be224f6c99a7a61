// What one try leaves on the socket is never the next try's answer, and an
// answer frame that holds CA AC is one answer when its check bytes say so.
// Against a scripted peer on loopback, in both wait modes (the "/event"
// entries).
#include <gtest/gtest.h>
#include <qztsdk/UdpTunnel.h>
#include <qztsdk/VokUdpObj.h>

#include <atomic>
#include <memory>

#include "support/test_util.h"
#include "support/udp_peer.h"

using namespace qzt_test;

namespace {

class RetryTest : public ::testing::Test {
protected:
    void SetUp() override {
        char ip[] = "127.0.0.1";
        device = std::make_unique<CVokUdpObj>(ip, static_cast<short>(peer.port()));
        auto* tunnel = new UdpTunnel("127.0.0.1", static_cast<short>(peer.port()));
        ASSERT_TRUE(tunnel->open());
        device->setDataTunnel(tunnel);
    }
    void TearDown() override { device->m_dataTunnel->close(); }

    UdpPeer peer;
    std::unique_ptr<CVokUdpObj> device;
};

// Try 1 is answered by a datagram that fills the whole receive buffer, with
// a valid-looking answer behind it that the receive never reaches.  Try 2
// must not take that leftover: it gets its own answer, or nothing.
TEST_F(RetryTest, LeftoverOfTheFirstTryIsNotTheSecondTrysAnswer) {
    const Bytes filler(2048, 0x00);
    const Bytes leftover = hexBytes("AC 03 99 99 99 99 99 99 07 00 00 CA");
    const Bytes clock = hexBytes("AC 03 24 05 06 01 10 20 30 00 00 CA");
    struct Case {
        bool answerSecondTry;
        const char* result;
    } cases[] = {
        {true, "24050601102030"},  // the retry's own answer
        {false, "9"},              // nothing answered try 2
    };
    // The peer sends the filler and the leftover one after the other; in the
    // event wait the library may read the filler and drain before the
    // leftover is sent, and then the leftover is a late answer to the same
    // command, which it may take.  A run that loses that race is tried again
    // (at most three runs); without the drain every run takes the leftover.
    for (const Case& c : cases) {
        std::string result;
        int requestsSeen = 0;
        for (int run = 0; run < 3 && result != c.result; ++run) {
            std::atomic<int> requests{0};
            peer.setHandler([&](const Bytes&) {
                if (++requests == 1)
                    return std::vector<Datagram>{{filler, 0}, {leftover, 0}};
                if (c.answerSecondTry)
                    return std::vector<Datagram>{{clock, 0}};
                return std::vector<Datagram>{};
            });
            result = device->park_readTime();
            requestsSeen = requests.load();
            // Wait out the late-answer window before the next run or case.
            device->m_dataTunnel->resetRecvBuffer();
            EXPECT_EQ(device->park_readTime(), c.answerSecondTry ? "24050601102030" : "9");
        }
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(requestsSeen, 2);
    }
}

// A record whose data or check bytes are CA AC: the first frame carries CA AC
// in its record, the second has CA AC as its check bytes.  Both are read on
// the first try; two answers glued together are still refused.
TEST_F(RetryTest, RecordWithEndAndStartBytesInsideIsOneAnswer) {
    struct Case {
        const char* answer;
        const char* result;
        size_t sends;
    } cases[] = {
        {"AC 05 00 01 CA AC 67 77 CA", "05##CAAC", 1},
        {"AC 05 00 01 40 70 FB CA AC CA", "05##4070FB", 1},
        {"AC 05 00 01 CA AC 67 77 CA AC 05 00 01 CA AC 67 77 CA", "9", 2},
    };
    for (const Case& c : cases) {
        const size_t before = peer.requestCount();
        peer.answerAlways(hexBytes(c.answer));
        EXPECT_EQ(device->park_readRecord(), c.result) << c.answer;
        EXPECT_EQ(peer.requestCount() - before, c.sends) << c.answer;
    }
}

}  // namespace
