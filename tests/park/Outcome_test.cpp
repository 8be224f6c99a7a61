// The reason channel: the outcome of every failure kind and its text, read
// from the calling thread, also while other threads run other devices.
#include <gtest/gtest.h>
#include <qztsdk/VokDll.h>
#include <qztsdk/VokUdpObj.h>
#include <qztsdk/outcome.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "support/fake_tunnel.h"
#include "support/test_util.h"

using namespace qzt_test;
using qzt::OutcomeKind;

namespace {

// A device object on a tunnel double with a scripted answer list.
struct Device {
    explicit Device(const char* tunnelName = "127.0.0.1:9000") : vok(ip, 9000) {
        tunnel = new FakeTunnel;  // owned by vok
        strcpy(tunnel->m_tunnelName, tunnelName);
        vok.setDataTunnel(tunnel);
    }
    char ip[16] = "127.0.0.1";
    CVokUdpObj vok;
    FakeTunnel* tunnel;
};

struct OutcomeCase {
    const char* name;
    std::function<std::string()> run;  // runs the operation on a fresh device
    std::string result;
    OutcomeKind kind;
    int status;
    int tries;
    std::string message;
};

// Runs command 3 (clock read) against the answers `answers` (hex, "" for
// nothing), on a device whose tunnel has the name `tunnelName`.
std::function<std::string()> readTime(std::vector<const char*> answers,
                                      const char* tunnelName = "127.0.0.1:9000") {
    return [answers, tunnelName] {
        Device d(tunnelName);
        for (const char* a : answers)
            d.tunnel->answers.push_back(hexBytes(a));
        return d.vok.park_readTime();
    };
}

std::vector<OutcomeCase> cases() {
    const std::string peer = "127.0.0.1:9000";
    return {
        {"Success", readTime({"AC 02 88 00 00 CA"}), "0", OutcomeKind::Success, 0x88, 1, "success"},
        {"Data", readTime({"AC 03 20 24 00 00 CA"}), "2024", OutcomeKind::Data, -1, 1,
         "answered with data"},
        {"SilentDevice", readTime({}), "9", OutcomeKind::NoAnswer, -1, 2,
         "no answer from " + peer + " after 2 tries"},
        // The port of a tunnel name is shown as the unsigned port it is.
        {"SilentDeviceAtHighPort", readTime({}, "127.0.0.1:-18536"), "9", OutcomeKind::NoAnswer, -1,
         2, "no answer from 127.0.0.1:47000 after 2 tries"},
        // One status of each class of the status table.
        {"StatusE0", readTime({"AC 02 E0 00 00 CA"}), "2", OutcomeKind::MappedStatus, 0xE0, 1,
         "refused by the device: status E0"},
        {"StatusE2", readTime({"AC 02 E2 00 00 CA"}), "4", OutcomeKind::MappedStatus, 0xE2, 1,
         "refused by the device: status E2"},
        {"StatusE7", readTime({"AC 02 E7 00 00 CA"}), "1", OutcomeKind::MappedStatus, 0xE7, 1,
         "refused by the device: status E7"},
        {"StatusE8", readTime({"AC 02 E8 00 00 CA"}), "C", OutcomeKind::MappedStatus, 0xE8, 1,
         "refused by the device: status E8"},
        {"UnlistedStatus", readTime({"AC 02 77 00 00 CA"}), "2", OutcomeKind::MappedStatus, 0x77, 1,
         "refused by the device: status 77"},
        {"RefusalAnswer", readTime({"AC 01 00 00 CA"}), "9", OutcomeKind::Refused, -1, 1,
         "refused by the device"},
        {"GluedAnswer",
         readTime({"AC 02 88 00 00 CA AC 02 88 00 00 CA", "AC 02 88 00 00 CA AC 02 88 00 00 CA"}),
         "9", OutcomeKind::BadAnswer, -1, 2,
         "unusable answer from " + peer + " after 2 tries: two answer frames glued together"},
        {"UnlistedKind", readTime({"AC 06 00 00 CA", "AC 06 00 00 CA"}), "9",
         OutcomeKind::BadAnswer, -1, 2,
         "unusable answer from " + peer + " after 2 tries: unlisted answer kind 06"},
        {"RecordAnswerToAnotherCommand",
         readTime({"AC 05 01 02 33 00 00 CA", "AC 05 01 02 33 00 00 CA"}), "9",
         OutcomeKind::BadAnswer, -1, 2,
         "unusable answer from " + peer +
             " after 2 tries: answer kind 05 does not answer command 03"},
        {"SendFailure",
         [] {
             Device d;
             d.tunnel->failSends = true;
             return d.vok.park_readTime();
         },
         "9", OutcomeKind::SendFailed, -1, 2, "send to " + peer + " failed"},
        {"RefusedPayload",
         [] {
             Device d;
             return d.vok.park_loadTime("123");
         },
         "9", OutcomeKind::ArgumentRefused, -1, 0,
         "payload refused before sending: odd number of hex digits"},
        {"NullText",
         [] {
             Device d;
             return d.vok.park_loadTime(nullptr);
         },
         "9", OutcomeKind::ArgumentRefused, -1, 0, "argument refused before sending: null text"},
        {"ClosedHandle",
         [] {
             char buffer[32];
             return std::to_string(QZT_Park_ReadTime(4242, buffer, sizeof(buffer)));
         },
         "9", OutcomeKind::HandleNotOpen, -1, 0, "handle not open: 4242"},
        // The deletion and LED exchanges report through the same channel.
        {"DeletionRefused",
         [] {
             Device d;
             d.tunnel->answers.push_back(hexBytes("AC 02 E2 00 00 CA"));
             return d.vok.park_deleteRecord();
         },
         "9", OutcomeKind::Refused, 0xE2, 1, "refused by the device: status E2"},
        {"DeletionUnanswered",
         [] {
             Device d;
             return d.vok.park_deleteRecord();
         },
         "9", OutcomeKind::NoAnswer, -1, 1, "no answer from " + peer + " after 1 try"},
        {"LedOneByteAnswer",
         [] {
             Device d;
             d.tunnel->answers.push_back(hexBytes("0B"));
             return d.vok.led_init();
         },
         "9", OutcomeKind::BadAnswer, -1, 1, "unusable answer from " + peer + ": answer too short"},
        {"LedSendFailure",
         [] {
             Device d;
             d.tunnel->failSends = true;
             return d.vok.led_init();
         },
         "9", OutcomeKind::SendFailed, -1, 1, "send to " + peer + " failed"},
    };
}

// The differences between an outcome and a case, "" when there are none.
std::string mismatch(const OutcomeCase& c, const std::string& result, const qzt::Outcome& o) {
    std::string why;
    if (result != c.result)
        why += " result '" + result + "'";
    if (o.kind != c.kind)
        why += std::string(" kind ") + qzt::outcomeKindName(o.kind);
    if (o.status != c.status)
        why += " status " + std::to_string(o.status);
    if (o.tries != c.tries)
        why += " tries " + std::to_string(o.tries);
    if (o.message != c.message)
        why += " message '" + o.message + "'";
    return why;
}

TEST(Outcome, EveryFailureKindHasItsOutcomeAndText) {
    for (const OutcomeCase& c : cases()) {
        const std::string result = c.run();
        EXPECT_EQ(mismatch(c, result, qzt::lastOutcome()), "") << c.name;
    }
}

TEST(Outcome, PlainCallsTellAnUnfitResultFromSuccess) {
    // The clock read is confirmed with "0" instead of a clock: 9, and the
    // outcome does not claim success.
    Device d;
    d.tunnel->answers.push_back(hexBytes("AC 02 88 00 00 CA"));
    EXPECT_EQ(d.vok.park_readTime(), "0");
    EXPECT_EQ(qzt::lastOutcome().kind, OutcomeKind::Success);
    char buffer[8];
    EXPECT_EQ(QZT_Park_ReadTime(0, buffer, sizeof(buffer)), 9);
    EXPECT_EQ(qzt::lastOutcome().kind, OutcomeKind::HandleNotOpen);
    EXPECT_STREQ(qzt::outcomeKindName(static_cast<OutcomeKind>(99)), "Unknown");
}

// Every case runs on its own thread, over and over, all at once: each thread
// reads its own outcome, never one of another thread's device.
TEST(OutcomeConcurrency, EachThreadReadsItsOwnOutcome) {
    const std::vector<OutcomeCase> all = cases();
    const int kRounds = 20;
    std::atomic<bool> go{false};
    std::vector<std::string> failures(all.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < all.size(); ++i) {
        threads.emplace_back([&, i] {
            while (!go)
                std::this_thread::yield();
            for (int round = 0; round < kRounds && failures[i].empty(); ++round) {
                const std::string result = all[i].run();
                std::this_thread::yield();  // let the other threads record theirs
                failures[i] = mismatch(all[i], result, qzt::lastOutcome());
            }
        });
    }
    go = true;
    for (std::thread& t : threads)
        t.join();
    for (size_t i = 0; i < all.size(); ++i)
        EXPECT_EQ(failures[i], "") << all[i].name;
}

}  // namespace
