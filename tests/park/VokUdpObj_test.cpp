/*
 * Checks how CVokUdpObj builds frames, chooses a result from the answers and writes its log, with
 * a FakeTunnel in place of a socket. A test queues answers in the fake, runs a command, and
 * compares the result text and what the fake recorded, such as frames, timeouts and resets.
 * Ordinary commands drain the tunnel, then send and receive until an answer decides or the tries
 * run out. Record deletion sends one frame without draining and may wait twice for its answer. A
 * second fixture adds a log directory for the tests that read log lines.
 */
#include <gtest/gtest.h>
#include <qztsdk/Utility.h>
#include <qztsdk/VokUdpObj.h>

#include <cstdint>

#include "support/fake_tunnel.h"
#include "support/test_util.h"

using namespace qzt_test;

namespace {

// A device object on a tunnel double.
class ExchangeTest : public ::testing::Test {
protected:
    ExchangeTest() : vok(ip, 5000) {
        tunnel = new FakeTunnel;  // owned by vok
        vok.setDataTunnel(tunnel);
    }
    std::string run(const std::string& payload = "") { return vok.executeCommand(3, payload, 400); }

    // Must stay above vok: members are initialised in this order, and vok's constructor reads the
    // text.
    char ip[16] = "127.0.0.1";
    CVokUdpObj vok;
    FakeTunnel* tunnel;
};

TEST_F(ExchangeTest, ConstructionValues) {
    EXPECT_EQ(vok.type, 2);
    // The bytes 7F 00 00 01 read as a 32-bit number on a little-endian machine.
    EXPECT_EQ(vok.identifier, 0x0100007Fu);  // 127.0.0.1 in network order
    EXPECT_STREQ(vok.m_ipAddr, "127.0.0.1");
    EXPECT_EQ(vok.m_port, 5000);
    EXPECT_EQ(vok.m_tryCount, 2);
    EXPECT_EQ(vok.m_timeout, 100);
    EXPECT_EQ(vok.m_appProtocol.productType, 0x51);
    EXPECT_EQ(vok.m_appProtocol.version, 0x10);
    EXPECT_EQ(vok.getLastError(), "");
    EXPECT_EQ(vok.GetTickCount(), 1);
    EXPECT_EQ(vok.readResult(100), "");
}

TEST(DeviceObject, LongAddressTextIsCutToTheField) {
    char longIp[] = "123.123.123.123.123.123.123";
    CVokUdpObj vok(longIp, 1);
    // 27 characters go in; 19 stay and leave room for the terminator in a field of 20.
    EXPECT_EQ(strlen(vok.m_ipAddr), 19u);
}

TEST_F(ExchangeTest, SendsTheCommandFrameAfterDrainingOnce) {
    tunnel->answers.push_back(hexBytes("AC 02 88 00 00 CA"));
    EXPECT_EQ(run(), "0");
    ASSERT_EQ(tunnel->sent.size(), 1u);
    // With an empty payload the frame is command 03 twice, length 0000, xor 00, sum 00 and the end
    // byte, 12 bytes in all.
    EXPECT_EQ(hexOf(tunnel->sent[0]), "A5515110100303000000005A");
    EXPECT_EQ(tunnel->resets, 1);
    // The caller's 400 has to be set after the short 20, or the wait for the answer would run with
    // 20.
    EXPECT_EQ(tunnel->timeouts, (std::vector<int>{20, 400}));
    EXPECT_EQ(tunnel->m_stx2, 0xAC);
    EXPECT_EQ(tunnel->m_etx2, 0xCA);
}

struct AnswerCase {
    const char* answer;  // hex
    const char* result;
};

class AnswerKinds : public ExchangeTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(AnswerKinds, GiveTheirResult) {
    tunnel->answers.push_back(hexBytes(GetParam().answer));
    // For example AC 03 20 24 05 06 00 00 CA loses two bytes in front and three at the end, and
    // the rest is "20240506". For kind 2 the length decides: with seven bytes the extra 11 is
    // ignored and status 88 gives "0", with eight bytes the two data bytes are returned whatever
    // the status.
    EXPECT_EQ(run(), GetParam().result);
    EXPECT_EQ(tunnel->sent.size(), 1u) << "a decisive answer ends the exchange";
}

INSTANTIATE_TEST_SUITE_P(
    Table, AnswerKinds,
    ::testing::Values(
        // Kind 2: status, two data bytes (n = 8) or ten (n = 16).
        AnswerCase{"AC 02 88 00 00 CA", "0"}, AnswerCase{"AC 02 E1 00 00 CA", "3"},
        AnswerCase{"AC 02 E8 00 00 CA", "C"}, AnswerCase{"AC 02 77 00 00 CA", "2"},
        AnswerCase{"AC 02 00 00 CA", "2"}, AnswerCase{"AC 02 88 12 34 00 00 CA", "1234"},
        AnswerCase{"AC 02 E0 12 34 00 00 CA", "1234"},
        AnswerCase{"AC 02 00 01 02 03 04 05 06 07 08 09 0A 00 00 CA", "0102030405060708090A"},
        AnswerCase{"AC 02 88 11 00 00 CA", "0"},
        // Kinds 3, 4 and 0: the whole body.
        AnswerCase{"AC 03 00 00 CA", ""}, AnswerCase{"AC 04 00 00 CA", ""},
        AnswerCase{"AC 00 00 00 CA", ""}, AnswerCase{"AC 03 20 24 05 06 00 00 CA", "20240506"},
        AnswerCase{"AC 04 AB 00 00 CA", "AB"}, AnswerCase{"AC 00 01 02 00 00 CA", "0102"},
        // Kind 5: "0" up to a two-byte body, else the body without its first
        // two bytes behind "05##".
        AnswerCase{"AC 05 00 00 CA", "0"}, AnswerCase{"AC 05 01 02 00 00 CA", "0"},
        AnswerCase{"AC 05 01 02 33 00 00 CA", "05##33"},
        AnswerCase{"AC 05 01 02 33 44 55 00 00 CA", "05##334455"},
        // Kind 1: a refusal.
        AnswerCase{"AC 01 00 00 CA", "9"}, AnswerCase{"AC 01 55 66 00 00 CA", "9"}));

TEST_F(ExchangeTest, UndecidedAnswersAreRetriedThenFail) {
    // Each pair is one answer per try. The glued frames begin with AC and end with CA like a good
    // answer, but twelve bytes is not a length that kind 2 accepts.
    struct Case {
        const char* first;
        const char* second;
        const char* result;
    } cases[] = {
        {"AC 06 00 00 CA", "AC 06 00 00 CA", "9"},         // unlisted kind twice
        {"AC 07 00 00 CA", "AC 03 42 00 00 CA", "42"},     // unlisted, then data
        {"AD 02 88 00 00 CA", "AC 02 88 00 00 CA", "0"},   // wrong start byte
        {"AC 02 88 00 00 CB", "AC 02 E2 00 00 CA", "4"},   // wrong end byte
        {"AC 02 88 00 00 CA AC 02 88 00 00 CA", "", "9"},  // glued frames, then nothing
        {"AC 02 88", "AC 02 88 00 00 CA", "0"},            // too short
        {"", "AC 03 01 00 00 CA", "01"},                   // nothing, then data
    };
    for (const Case& c : cases) {
        // Emptied so that nothing left from one case is read or counted in the next.
        tunnel->answers.clear();
        tunnel->sent.clear();
        tunnel->answers.push_back(hexBytes(c.first));
        tunnel->answers.push_back(hexBytes(c.second));
        EXPECT_EQ(run(), c.result) << c.first;
        // Two frames mean that the first answer did not end the exchange; m_tryCount is 2, so
        // there is no third.
        EXPECT_EQ(tunnel->sent.size(), 2u) << c.first;
    }
}

TEST_F(ExchangeTest, RefusalEndsAtOnceDespiteTriesLeft) {
    tunnel->answers.push_back(hexBytes("AC 01 00 00 CA"));
    // A second try would find this success and return "0", so the "9" below shows that it was not
    // made.
    tunnel->answers.push_back(hexBytes("AC 02 88 00 00 CA"));
    EXPECT_EQ(run(), "9");
    EXPECT_EQ(tunnel->sent.size(), 1u);
}

TEST_F(ExchangeTest, FullSizeAnswerIsExamined) {
    Bytes answer(2048, 0x11);
    answer[0] = 0xAC;
    answer[1] = 0x03;
    answer[2047] = 0xCA;
    tunnel->answers.push_back(answer);
    // 2048 bytes less two in front and three at the end leave 2043, and each 0x11 prints as "11",
    // so 4086 characters are expected.
    EXPECT_EQ(run(), std::string(2 * 2043, '1'));
}

TEST_F(ExchangeTest, FailedSendsAndNoTries) {
    tunnel->failSends = true;
    EXPECT_EQ(run(), "9");
    // The fake records failed sends too: both tries were used, and neither went on to receive.
    EXPECT_EQ(tunnel->sent.size(), 2u);
    EXPECT_EQ(tunnel->receives, 0);

    tunnel->failSends = false;
    tunnel->sent.clear();
    vok.m_tryCount = 0;
    EXPECT_EQ(run(), "9");
    EXPECT_TRUE(tunnel->sent.empty());
}

TEST_F(ExchangeTest, RefusedPayloadSendsNothing) {
    tunnel->answers.push_back(hexBytes("AC 02 88 00 00 CA"));
    // A good payload goes first, so the final count of one shows that the two refused ones added
    // no frame.
    EXPECT_EQ(run("0102"), "0");
    // Three hex digits do not make whole bytes.
    EXPECT_EQ(vok.executeCommand(4, "ABC", 400), "9");
    // 2048 digits are 1024 bytes, one more than the longest payload that is accepted.
    EXPECT_EQ(vok.executeCommand(4, std::string(2048, '0'), 400), "9");
    EXPECT_EQ(tunnel->sent.size(), 1u);
}

TEST_F(ExchangeTest, LongestPayloadIsSentWhole) {
    tunnel->answers.push_back(hexBytes("AC 02 88 00 00 CA"));
    EXPECT_EQ(run(std::string(2046, 'E')), "0");
    ASSERT_EQ(tunnel->sent.size(), 1u);
    // 1023 payload bytes plus the 12 bytes of an empty frame.
    EXPECT_EQ(tunnel->sent[0].size(), 1035u);
    EXPECT_EQ(tunnel->sent[0][1034], 0x5A);
}

TEST_F(ExchangeTest, WithoutATunnelTheResultIsFailure) {
    char other[] = "127.0.0.1";
    CVokUdpObj bare(other, 1);
    // setDataTunnel() was not called on this object, so the missing tunnel has to be noticed
    // before it is used.
    EXPECT_EQ(bare.executeCommand(3, "", 400), "9");
    EXPECT_EQ(bare.park_deleteRecord(), "9");
    EXPECT_EQ(bare.executeCommandLed(0x31, "", 400), "9");
}

// --- log lines -----------------------------------------------------------

class ExchangeLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Switched on before the object is created, so that its connect line, which the tests
        // expect first, is not missed.
        enableLogging();
        vok = std::make_unique<CVokUdpObj>(ip, 5000);
        tunnel = new FakeTunnel;
        vok->setDataTunnel(tunnel);
        // The log shows the object's address cut to 32 bits, so the expected text is cut in the
        // same way.
        id = std::to_string(static_cast<unsigned int>(reinterpret_cast<uintptr_t>(vok.get())));
    }
    void TearDown() override { Utility::isWriteLog = false; }

    // Declared first and so destroyed last, after the device object is gone.
    TempCwd dir;
    char ip[16] = "127.0.0.1";
    std::unique_ptr<CVokUdpObj> vok;
    FakeTunnel* tunnel;
    std::string id;
};

// The message part of each log line (after the 22-character time stamp).
std::vector<std::string> messages() {
    std::vector<std::string> out;
    for (auto& line : todaysLogLines())
        out.push_back(line.substr(22));
    return out;
}

unsigned long sessionOf(const std::string& message) {
    // Reads the five digits behind "[", where leading zeros do no harm. The comparisons with
    // substr(6) rely on the same width, so a longer session number would upset both.
    return std::stoul(message.substr(1, 5));
}

TEST_F(ExchangeLogTest, ConnectSendAndReceiveLines) {
    tunnel->answers.push_back(hexBytes("AC 07 00 00 CA"));  // logged, dropped
    tunnel->answers.push_back(hexBytes("AC 02 88 00 00 CA"));
    ASSERT_EQ(vok->executeCommand(3, "", 400), "0");
    auto m = messages();
    // One connect line, then a send line and a receive line for each of the two tries.
    ASSERT_EQ(m.size(), 5u);
    EXPECT_EQ(m[0], "connect device 127.0.0.1: CVokUdpObj->" + id);
    std::string head = "] [127.0.0.1:9000-" + id + "] ";
    EXPECT_EQ(m[1].substr(6), head + "[send]:A5515110100303000000005A");
    EXPECT_EQ(m[2].substr(6), head + "[recv]:AC070000CA");
    EXPECT_EQ(m[3].substr(6), head + "[send]:A5515110100303000000005A");
    EXPECT_EQ(m[4].substr(6), head + "[recv]:AC02880000CA");
    EXPECT_EQ(sessionOf(m[1]), sessionOf(m[2]));
    // A try takes one session number for both of its lines, and the retry takes the next.
    EXPECT_EQ(sessionOf(m[3]), sessionOf(m[1]) + 1);
    EXPECT_EQ(sessionOf(m[4]), sessionOf(m[3]));
    // "[" and a session number of at least five digits, "] ".
    size_t digits = m[1].find_first_not_of("0123456789", 1);
    EXPECT_EQ(m[1][0], '[');
    EXPECT_GE(digits, 6u);
    EXPECT_EQ(m[1].compare(digits, 2, "] "), 0) << m[1];
}

TEST_F(ExchangeLogTest, SilentDeviceLogsEachTry) {
    ASSERT_EQ(vok->executeCommand(6, "", 400), "9");
    auto m = messages();
    ASSERT_EQ(m.size(), 5u);
    for (int i : {2, 4}) {
        EXPECT_EQ(m[i].substr(6),
                  "] [127.0.0.1:9000-" + id + "] [recv]:0 bytes,no valid data received");
        EXPECT_EQ(sessionOf(m[i]), sessionOf(m[i - 1]));
    }
    EXPECT_EQ(sessionOf(m[3]), sessionOf(m[1]) + 1);
}

TEST_F(ExchangeLogTest, LongFramesAreLoggedWhole) {
    tunnel->answers.push_back(hexBytes("AC 02 88 00 00 CA"));
    // 600 digits are 300 bytes, which is 012C in the length field.
    std::string payload(600, 'B');
    ASSERT_EQ(vok->executeCommand(0x0A, payload, 400), "0");
    auto m = messages();
    ASSERT_GE(m.size(), 2u);
    EXPECT_NE(m[1].find("[send]:A551511010"
                        "0A0A"
                        "012C" +
                        payload),
              std::string::npos);
    // An even number of equal bytes has xor 00. The sum is 300 * 187 = 56100 = 0xDB24, and its low
    // byte 24 is kept.
    EXPECT_EQ(m[1].substr(m[1].size() - 6), "00245A");  // xor and sum of 300 x BB, then 5A
}

TEST_F(ExchangeLogTest, DevicePasswordIsMasked) {
    tunnel->answers.push_back(hexBytes("AC 02 88 00 00 CA"));
    ASSERT_EQ(vok->park_writeDevicePwd("123456789ABC"), "0");
    auto m = messages();
    ASSERT_GE(m.size(), 2u);
    std::string sendLine = m[1];
    std::string frame = sendLine.substr(sendLine.find("[send]:") + 7);
    ASSERT_EQ(frame.size(), 2u * (12 + 6));  // six password bytes
    EXPECT_EQ(frame.substr(0, 18), "A55151101014140006");
    // Nine bytes, or 18 digits, stand before the payload. The 12 digits of the password become
    // stars, while the check bytes from digit 30 and the end byte from digit 34 stay readable.
    EXPECT_EQ(frame.substr(18, 12), std::string(12, '*'));
    EXPECT_EQ(frame.substr(34), "5A");
    // The password goes out scrambled, and the frame on the wire is intact.
    ASSERT_EQ(tunnel->sent.size(), 1u);
    EXPECT_EQ(tunnel->sent[0].size(), 18u);
    // The stars exist in the log text only, so the two are compared from behind the payload.
    EXPECT_EQ(hexOf(tunnel->sent[0]).substr(30), frame.substr(30));
    for (auto& line : m)
        EXPECT_EQ(line.find("123456789ABC"), std::string::npos);
}

// --- record deletion -------------------------------------------------------

TEST_F(ExchangeTest, DeleteRecordFrameAndConfirmation) {
    // Three bytes are enough, and the first is not compared: 00 passes here and FF below. Status
    // 88 in the third byte is what confirms the deletion.
    tunnel->answers.push_back(hexBytes("00 02 88"));
    EXPECT_EQ(vok.park_deleteRecord(), "0");
    ASSERT_EQ(tunnel->sent.size(), 1u);
    EXPECT_EQ(hexOf(tunnel->sent[0]), "A5515110102222000000005A");
    EXPECT_EQ(tunnel->m_timeout, 200);
    // Other marks than the AC and CA that an ordinary command sets.
    EXPECT_EQ(tunnel->m_stx2, 0x55);
    EXPECT_EQ(tunnel->m_etx2, 0xAA);
    EXPECT_EQ(tunnel->resets, 0);
}

TEST_F(ExchangeTest, DeleteRecordAnswerRules) {
    struct Case {
        std::vector<const char*> answers;
        const char* result;
        size_t sends;
    } cases[] = {
        {{"FF 02 88 00"}, "0", 1},
        {{"AC 02 E0 00 00 CA"}, "9", 1},          // no status mapping, no retry
        {{"AC 02"}, "9", 1},                      // too short to tell
        {{"", "AC 02 88 00 00 CA"}, "0", 1},      // second wait, no resend
        {{"", "", "AC 02 88 00 00 CA"}, "9", 1},  // never a second frame
        {{"", "", "", ""}, "9", 1},               // silent: outcome unknown
    };
    // An empty string stands for a wait that brings nothing. Two such waits end the call, so in
    // the fifth case the success queued third is not read.
    for (const Case& c : cases) {
        tunnel->answers.clear();
        tunnel->sent.clear();
        for (const char* a : c.answers)
            tunnel->answers.push_back(hexBytes(a));
        EXPECT_EQ(vok.park_deleteRecord(), c.result) << c.answers[0];
        EXPECT_EQ(tunnel->sent.size(), c.sends) << c.answers[0];
    }
    tunnel->answers.clear();
    tunnel->sent.clear();
    tunnel->failSends = true;
    EXPECT_EQ(vok.park_deleteRecord(), "9");
    // m_tryCount is still 2, but deletion does not use it to send again.
    EXPECT_EQ(tunnel->sent.size(), 1u) << "a failed send ends at once";
}

}  // namespace
