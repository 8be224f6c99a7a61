/*
 * Checks, against a tunnel double, which bytes the device object sends for controller, card and
 * LED calls, and what text or number it makes of the answers. A test queues answer frames first,
 * calls an operation, then looks at the frames, timeouts and counters the tunnel recorded. Two
 * table-driven suites cover the frames of successful commands; the remaining tests cover refused
 * arguments, answer decoding and retries. Controller and LED calls share one fixture but not one
 * framing: controller answers run from AC to CA, LED answers from 0B to B0. Frames and answers
 * pile up within a test, so several loops clear them between cases.
 */
#include <gtest/gtest.h>
#include <qztsdk/VokUdpObj.h>

#include <functional>

#include "support/fake_tunnel.h"
#include "support/test_util.h"

using namespace qzt_test;

namespace {

// Controller answer of kind 02 with status 88, which operations report as "0". The second byte
// selects the reading: kind 03 carries data, kind 01 is a refusal, and kind 02 with another status
// such as E1 gives an error code, here "3".
const Bytes kOk = hexBytes("AC 02 88 00 00 CA");

class CommandTest : public ::testing::Test {
protected:
    // The object is built on ip, so ip has to be declared before vok: members are initialised in
    // declaration order, whatever the initialiser list says.
    CommandTest() : vok(ip, 5000) {
        // Handed over to vok, which owns it from setDataTunnel on. The fixture keeps the raw
        // pointer to script and inspect the tunnel and must not delete it.
        tunnel = new FakeTunnel;
        vok.setDataTunnel(tunnel);
    }
    // The command code and payload of the one command frame sent.
    std::pair<int, std::string> sentCommand() {
        // A non-fatal check, because gtest's ASSERT macros cannot be used in a function that
        // returns a value. The test therefore goes on after a failure, and the early return below
        // keeps back() off an empty list; -1 matches no expected command code.
        EXPECT_EQ(tunnel->sent.size(), 1u);
        if (tunnel->sent.empty())
            return {-1, ""};
        const Bytes& f = tunnel->sent.back();
        // Nine bytes precede the payload and three follow it, so the frame must have at least 12
        // bytes; exactly 12 means an empty payload. In A5 51 51 10 10 05 05 00 02 4A 81 CB CB 5A,
        // index 5 gives command 05 and indexes 9 and 10 give the payload 4A81.
        return {f[5], hexOf(Bytes(f.begin() + 9, f.end() - 3))};
    }
    // Answers are used up in the order they were queued. An empty one stands for a receive that
    // gets nothing, and an empty queue for a silent device.
    void answer(const Bytes& a) { tunnel->answers.push_back(a); }

    char ip[16] = "127.0.0.1";
    CVokUdpObj vok;
    FakeTunnel* tunnel;
};

struct WireCase {
    const char* name;
    std::function<std::string(IVok&)> op;
    // Not unique to one operation. Code 12 serves both reading and writing the setup, and 16 both
    // the LED title and the voice, where the byte after 52 52 tells them apart: A4 for a title,
    // the first argument for a voice.
    int command;
    // Upper-case hex whatever the case of the input. Some operations translate their arguments
    // first: equipmentOutput(26, 2) becomes 4A81, and a setup write sends the item number plus
    // one, then 5A for on or A5 for off, so item 23 switched on is 18 5A. Items 12 to 15 take a
    // raw byte instead, so item 12 with 255 is 0D FF.
    const char* payload;
    // Milliseconds the operation must allow for the answer: 400 for most commands, 500 for reading
    // a record, 600 for equipment output.
    int timeout;
};

// CommandTest already derives from ::testing::Test, so only the parameter interface is added here.
// Each table row gets a fresh fixture, and with it an empty tunnel.
class CommandsOnTheWire : public CommandTest, public ::testing::WithParamInterface<WireCase> {};

// Every operation gets the same plain success answer, even those that normally read data, so "0"
// is expected throughout and the rows differ only in what was sent. sentCommand also fails the row
// if the operation sent more than one frame.
TEST_P(CommandsOnTheWire, SendCodePayloadAndTimeout) {
    const WireCase& c = GetParam();
    answer(kOk);
    EXPECT_EQ(c.op(vok), "0");
    auto [command, payload] = sentCommand();
    EXPECT_EQ(command, c.command);
    EXPECT_EQ(payload, c.payload);
    ASSERT_FALSE(tunnel->timeouts.empty());
    EXPECT_EQ(tunnel->timeouts.back(), c.timeout);
}

// gtest accepts only letters, digits and underscores in these names and needs them unique within
// the suite, which binds the name column of the table.
std::string named(const ::testing::TestParamInfo<WireCase>& info) {
    return info.param.name;
}

// Every controller operation: command code, payload bytes, timeout.
INSTANTIATE_TEST_SUITE_P(
    Controller, CommandsOnTheWire,
    ::testing::Values(
        WireCase{"loadTime", [](IVok& v) { return v.park_loadTime("240506123000"); }, 0x02,
                 "240506123000", 400},
        WireCase{"loadTimeLowerCase", [](IVok& v) { return v.park_loadTime("abcdef"); }, 0x02,
                 "ABCDEF", 400},
        WireCase{"readTime", [](IVok& v) { return v.park_readTime(); }, 0x03, "", 400},
        WireCase{"recordCount", [](IVok& v) { return v.park_getRecordCount(); }, 0x06, "", 400},
        WireCase{"readRecord", [](IVok& v) { return v.park_readRecord(); }, 0x07, "", 500},
        WireCase{"writeInformation", [](IVok& v) { return v.park_writeInformation("0102"); }, 0x0A,
                 "0102", 400},
        WireCase{"deleteInformation", [](IVok& v) { return v.park_deleteInformation("03"); },
                 0x0B, "03", 400},
        WireCase{"readInformation", [](IVok& v) { return v.park_readInformation("04"); }, 0x0C,
                 "04", 400},
        WireCase{"readChargeTemplate", [](IVok& v) { return v.park_readChargeTemplate("01"); },
                 0x0E, "01", 400},
        WireCase{"preToken", [](IVok& v) { return v.park_preToken("AABB"); }, 0x11, "AABB", 400},
        WireCase{"readManagerNo", [](IVok& v) { return v.park_readManagerNo(); }, 0x13, "", 400},
        WireCase{"writeManagerNo", [](IVok& v) { return v.park_writeManagerNo("1234"); }, 0x15,
                 "1234", 400},
        WireCase{"removeToken", [](IVok& v) { return v.park_removeToken("CCDD"); }, 0x17, "CCDD",
                 400},
        WireCase{"writeSZTollTx", [](IVok& v) { return v.park_writeSZTollTx("55"); }, 0x1B, "55",
                 400},
        WireCase{"getSZTollTx", [](IVok& v) { return v.park_getSZTollTx(); }, 0x1C, "", 400},
        WireCase{"writeAIC", [](IVok& v) { return v.park_writeAIC("0A0B"); }, 0x1E, "0A0B", 400},
        WireCase{"writeAICEmpty", [](IVok& v) { return v.park_writeAIC(""); }, 0x1E, "", 400},
        WireCase{"readAIC", [](IVok& v) { return v.park_readAIC(); }, 0x1F, "", 400},
        WireCase{"readFirmwareInfo", [](IVok& v) { return v.park_readFirmwareInfo(); }, 0x20, "",
                 400},
        WireCase{"readDeviceNo", [](IVok& v) { return v.park_readDeviceNo(); }, 0x21, "", 400},
        WireCase{"writeAICExt", [](IVok& v) { return v.park_writeAICExt("0C"); }, 0x25, "0C",
                 400},
        WireCase{"readAICExt", [](IVok& v) { return v.park_readAICExt(); }, 0x26, "", 400},
        // Composite payloads.
        WireCase{"equipmentOutput00", [](IVok& v) { return v.park_equipmentOutput(0, 0); }, 0x05,
                 "2000", 600},
        WireCase{"equipmentOutput11_9",
                 [](IVok& v) { return v.park_equipmentOutput(11, 9); }, 0x05, "3602", 600},
        WireCase{"equipmentOutput12_10",
                 [](IVok& v) { return v.park_equipmentOutput(12, 10); }, 0x05, "8088", 600},
        WireCase{"equipmentOutput25_8", [](IVok& v) { return v.park_equipmentOutput(25, 8); },
                 0x05, "8087", 600},
        WireCase{"equipmentOutput255_255",
                 [](IVok& v) { return v.park_equipmentOutput(255, 255); }, 0x05, "8088", 600},
        WireCase{"equipmentOutput26_2", [](IVok& v) { return v.park_equipmentOutput(26, 2); },
                 0x05, "4A81", 600},
        WireCase{"equipmentOutput5_1", [](IVok& v) { return v.park_equipmentOutput(5, 1); },
                 0x05, "3001", 600},
        WireCase{"init0", [](IVok& v) { return v.park_init(0); }, 0x01, "55", 400},
        WireCase{"init2", [](IVok& v) { return v.park_init(2); }, 0x01, "BB", 400},
        WireCase{"init3", [](IVok& v) { return v.park_init(3); }, 0x01, "CC", 400},
        WireCase{"init4", [](IVok& v) { return v.park_init(4); }, 0x01, "5A", 400},
        WireCase{"init7", [](IVok& v) { return v.park_init(7); }, 0x01, "55", 400},
        WireCase{"workModel0", [](IVok& v) { return v.park_setWorkModel(0); }, 0x04, "A5", 400},
        WireCase{"workModelMinus1", [](IVok& v) { return v.park_setWorkModel(-1); }, 0x04, "5A",
                 400},
        WireCase{"chargeTemplate",
                 [](IVok& v) { return v.park_writeChargeTemplate("01", "A1A2"); }, 0x0D, "01A1A2",
                 400},
        WireCase{"cardChargeModel",
                 [](IVok& v) { return v.park_writeCardChargeModel("02", "03"); }, 0x0F, "0203",
                 400},
        WireCase{"ledTitleEmpty", [](IVok& v) { return v.park_writeLedTitle(""); }, 0x16,
                 "5252A4", 400},
        WireCase{"ledTitle", [](IVok& v) { return v.park_writeLedTitle("4142"); }, 0x16,
                 "5252A44142", 400},
        WireCase{"playVoice", [](IVok& v) { return v.park_playVoice(3, "01"); }, 0x16, "52520301",
                 400},
        WireCase{"devicePwdTransportKey",
                 [](IVok& v) { return v.park_writeDevicePwd("FFFFFFFFFFFF"); }, 0x14,
                 "FFFFFFFFFFFF", 400},
        WireCase{"writeDeviceNo10", [](IVok& v) { return v.park_writeDeviceNo(10); }, 0x1D, "0A",
                 400},
        WireCase{"writeDeviceNo255", [](IVok& v) { return v.park_writeDeviceNo(255); }, 0x1D,
                 "FF", 400},
        WireCase{"setIpAddress",
                 [](IVok& v) {
                     return v.park_setIpAddress("192.168.1.100", 5000, "192.168.1.2", 6000);
                 },
                 0x23, "C0A801641388C0A801021770", 400},
        WireCase{"setIpAddressHighPortBadHost",
                 [](IVok& v) {
                     // Ports are passed as short, so 60000 arrives as -5536 and must still go out
                     // as its unsigned bytes EA60. A host text that is no address is not refused
                     // but sent as FFFFFFFF.
                     return v.park_setIpAddress("10.0.0.1", static_cast<short>(60000), "bad", 1);
                 },
                 0x23, "0A000001EA60FFFFFFFF0001", 400},
        WireCase{"setupWriteSwitchOff", [](IVok& v) { return v.park_writeSystemSetup(0, 0); },
                 0x12, "01A5", 400},
        WireCase{"setupWriteSwitchOn", [](IVok& v) { return v.park_writeSystemSetup(0, 1); },
                 0x12, "015A", 400},
        WireCase{"setupWriteLastSwitch", [](IVok& v) { return v.park_writeSystemSetup(23, 1); },
                 0x12, "185A", 400},
        WireCase{"setupWriteByte12", [](IVok& v) { return v.park_writeSystemSetup(12, 255); },
                 0x12, "0DFF", 400},
        WireCase{"setupWriteByte15", [](IVok& v) { return v.park_writeSystemSetup(15, 0); },
                 0x12, "1000", 400},
        WireCase{"setupWriteByte12Value7",
                 [](IVok& v) { return v.park_writeSystemSetup(12, 7); }, 0x12, "0D07", 400},
        // Card blocks and raw commands.
        WireCase{"readBlock", [](IVok& v) { return v.pub_readBlock(5); }, 0x08, "05", 400},
        WireCase{"writeBlock", [](IVok& v) { return v.pub_writeBlock(6, "A1B2"); }, 0x09,
                 "06A1B2", 400},
        WireCase{"sendDataDropsMachineNo", [](IVok& v) { return v.pub_sendData("FF0A0102"); },
                 0x0A, "0102", 400},
        WireCase{"sendDataLowerCase", [](IVok& v) { return v.pub_sendData("ff0a0102"); }, 0x0A,
                 "0102", 400},
        WireCase{"sendDataNoPayload", [](IVok& v) { return v.pub_sendData("0107"); }, 0x07, "",
                 400}),
    named);

// The expected text comes from the same tranPwd conversion, so this pins down that the password
// passes through it before sending, not what the conversion yields. The all-F password in the
// table above goes out unchanged.
TEST_F(CommandTest, DevicePasswordGoesOutScrambled) {
    answer(kOk);
    ASSERT_EQ(vok.park_writeDevicePwd("123456789ABC"), "0");
    char expected[20] = {0};
    CAppProtocol::tranPwd("123456789ABC", expected);
    EXPECT_EQ(sentCommand().second, expected);
}

// Bad arguments are turned down before any frame is built into a send. Setup items run from 0 to
// 23 and switch items take only 0 or 1, otherwise "5"; null or odd-length text gives "9". Raw
// commands need at least four digits, two for the machine number and two for the command, so
// "0107" passes in the table above while "01" does not.
TEST_F(CommandTest, RefusedArgumentsSendNothing) {
    struct Case {
        const char* name;
        std::function<std::string(IVok&)> op;
        const char* result;
    } cases[] = {
        {"setup item 24", [](IVok& v) { return v.park_writeSystemSetup(24, 0); }, "5"},
        {"setup switch value 2", [](IVok& v) { return v.park_writeSystemSetup(5, 2); }, "5"},
        {"raw text of 2", [](IVok& v) { return v.pub_sendData("01"); }, "9"},
        {"raw text of 5", [](IVok& v) { return v.pub_sendData("01070"); }, "9"},
        {"raw null", [](IVok& v) { return v.pub_sendData(nullptr); }, "9"},
        {"odd payload", [](IVok& v) { return v.park_writeAIC("ABC"); }, "9"},
        {"null payload", [](IVok& v) { return v.park_loadTime(nullptr); }, "9"},
        {"null voice data", [](IVok& v) { return v.park_playVoice(1, nullptr); }, "9"},
        {"null address", [](IVok& v) { return v.park_setIpAddress(nullptr, 1, "1.2.3.4", 1); },
         "9"},
        {"null template", [](IVok& v) { return v.park_writeChargeTemplate("01", nullptr); }, "9"},
        {"null password", [](IVok& v) { return v.park_writeDevicePwd(nullptr); }, "9"},
    };
    for (const Case& c : cases) {
        // A success answer is waiting in case the call does send, so a missing refusal shows up as
        // "0" rather than as the "9" of a silent device.
        answer(kOk);
        EXPECT_EQ(c.op(vok), c.result) << c.name;
        // The sent list is not cleared between cases, so one unexpected send also fails the cases
        // after it.
        EXPECT_TRUE(tunnel->sent.empty()) << c.name;
        // A refused call never receives, so its queued answer would otherwise still be there for
        // the next case.
        tunnel->answers.clear();
    }
}

// The probe is an ordinary command 05 with payload 4A81, the same as equipmentOutput(26, 2). Only
// status 88 counts as present; another status, a data answer, a refusal and silence all give 0.
TEST_F(CommandTest, ProbeSucceedsOnlyOnSuccessStatus) {
    vok.m_appProtocol.setProductType(0x33);
    answer(kOk);
    EXPECT_EQ(vok.park_openDevice(), 1);
    EXPECT_EQ(hexOf(tunnel->sent[0]), "A551511010050500024A81CBCB5A");
    for (const char* a : {"AC 02 E0 00 00 CA", "AC 03 01 00 00 CA", "AC 01 00 00 CA"}) {
        answer(hexBytes(a));
        EXPECT_EQ(vok.park_openDevice(), 0) << a;
    }
    EXPECT_EQ(vok.park_openDevice(), 0);  // silent
    EXPECT_EQ(vok.park_closeDevice(), 1);
}

// A 12-digit number or a one-character code is taken after one send, while a 4-digit result makes
// the call send again. The second answer is returned as it is: empty data gives "9" on the first
// try but "" on the second.
TEST_F(CommandTest, IdentityNumberAsksAgainForAnOddLength) {
    struct Case {
        std::vector<const char*> answers;
        const char* result;
        size_t sends;
    } cases[] = {
        {{"AC 03 01 02 03 04 05 06 00 00 CA"}, "010203040506", 1},
        {{"AC 02 E1 00 00 CA"}, "3", 1},
        {{"AC 03 00 00 CA"}, "9", 1},                                   // empty
        {{"AC 03 01 02 00 00 CA", "AC 03 AA BB 00 00 CA"}, "AABB", 2},  // 4 chars: again
        {{"AC 03 01 02 00 00 CA", "AC 03 00 00 CA"}, "", 2},            // second unchecked
    };
    for (const Case& c : cases) {
        // Both lists are reset because the number of sends is compared for each case.
        tunnel->sent.clear();
        tunnel->answers.clear();
        for (const char* a : c.answers)
            answer(hexBytes(a));
        EXPECT_EQ(vok.pub_readIdNo(), c.result) << c.answers[0];
        EXPECT_EQ(tunnel->sent.size(), c.sends) << c.answers[0];
    }
}

// The fee is read from the first six digits of the data: 00 12 50 gives 1250, and further bytes
// are ignored. Fewer than six digits, a refusal or a bare status gives -1, but six characters
// starting with a non-decimal digit, as in A01250, give 0.
TEST_F(CommandTest, FeeByAicReadsSixDecimalDigits) {
    struct Case {
        const char* answer;
        int fee;
    } cases[] = {
        {"AC 03 00 12 50 00 00 CA", 1250},
        {"AC 03 00 12 50 99 99 99 00 00 CA", 1250},
        {"AC 03 A0 12 50 00 00 CA", 0},
        {"AC 03 12 34 00 00 CA", -1},
        {"AC 01 00 00 CA", -1},
        {"AC 02 88 00 00 CA", -1},
    };
    for (const Case& c : cases) {
        answer(hexBytes(c.answer));
        EXPECT_EQ(vok.park_calParkingFeeByAIC("0102"), c.fee) << c.answer;
    }
    EXPECT_EQ(vok.park_calParkingFeeByAIC(nullptr), -1);
}

// --- system setup -----------------------------------------------------------

Bytes setupAnswer(const Bytes& items) {
    // Wraps the item bytes as a kind 03 data answer; the item count is left to the caller so that
    // wrong lengths can be built too.
    return hexBytes("AC 03") + items + hexBytes("00 00 CA");
}

// The 24 item bytes become 28 characters. Items 0 to 11 and 16 to 23 are switches and give one
// digit each, 0 for A5 and 1 for anything else, even 00; items 12 to 15 are copied as two hex
// digits. In the mixed case FF 00 7E A5 therefore appears as FF007EA5 between the two runs of
// digits.
TEST_F(CommandTest, SystemSetupDecoding) {
    struct Case {
        const char* name;
        Bytes items;
        const char* setup;
    } cases[] = {
        {"all A5", Bytes(24, 0xA5), "000000000000A5A5A5A500000000"},
        {"all 5A", Bytes(24, 0x5A), "1111111111115A5A5A5A11111111"},
        {"all 00", Bytes(24, 0x00), "1111111111110000000011111111"},
        {"bytes 1-4", Bytes(12, 0xA5) + hexBytes("01 02 03 04") + Bytes(8, 0xA5),
         "0000000000000102030400000000"},
        {"mixed",
         hexBytes("A5 5A A5 5A A5 5A A5 5A A5 5A A5 5A FF 00 7E A5 5A A5 5A A5 5A A5 5A 00"),
         "010101010101FF007EA510101011"},
    };
    for (const Case& c : cases) {
        answer(setupAnswer(c.items));
        EXPECT_EQ(vok.park_readSystemSetup(), c.setup) << c.name;
        auto [command, payload] = sentCommand();
        EXPECT_EQ(command, 0x12);
        // Reading shares command 12 with writing; the fixed payload BBCC marks it as a read, since
        // a write begins with an item number from 01 to 18 hex.
        EXPECT_EQ(payload, "BBCC");
        // sentCommand insists on exactly one recorded frame, so the list must be emptied before
        // the next case.
        tunnel->sent.clear();
    }
}

// Anything but exactly 24 items gives "9". That includes a plain success and status E1, which
// other operations report as "0" and "3".
TEST_F(CommandTest, SystemSetupReadFailures) {
    const Bytes cases[] = {setupAnswer(Bytes(23, 0xA5)), setupAnswer(Bytes(25, 0xA5)), kOk,
                           hexBytes("AC 02 E1 00 00 CA"), Bytes()};
    for (const Bytes& a : cases) {
        tunnel->answers.clear();
        answer(a);
        EXPECT_EQ(vok.park_readSystemSetup(), "9") << hexOf(a);
    }
}

// --- LED boards over the tunnel double -----------------------------------------

struct LedCase {
    const char* name;
    std::function<std::string(IVok&)> op;
    const char* frame;  // with station address 07
};

class LedCommandsOnTheWire : public CommandTest, public ::testing::WithParamInterface<LedCase> {};

// An LED frame is 0A, the station address twice, the command code twice, then the payload, with no
// length and no trailer: station 07 setting the title 4142 sends 0A 07 07 38 38 41 42.
TEST_P(LedCommandsOnTheWire, SendTheLedFrame) {
    vok.setAddrNo(0x07);
    answer(hexBytes("0B FF B0"));
    EXPECT_EQ(GetParam().op(vok), "0");
    ASSERT_EQ(tunnel->sent.size(), 1u);
    EXPECT_EQ(hexOf(tunnel->sent[0]), GetParam().frame);
    EXPECT_EQ(tunnel->timeouts.back(), 400);
    // The LED exchange has to set its own answer markers on the tunnel, which also carries
    // controller answers framed by AC and CA.
    EXPECT_EQ(tunnel->m_stx2, 0x0B);
    EXPECT_EQ(tunnel->m_etx2, 0xB0);
    // Skipping the drain has a price: a datagram left over from an earlier exchange is taken as
    // the answer to the next LED command.
    EXPECT_EQ(tunnel->resets, 0) << "the LED exchange does not drain";
}

std::string ledNamed(const ::testing::TestParamInfo<LedCase>& info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(
    Led, LedCommandsOnTheWire,
    ::testing::Values(
        LedCase{"loadTime", [](IVok& v) { return v.led_loadTime("2405061230"); },
                "0A070730302405061230"},
        LedCase{"readTime", [](IVok& v) { return v.led_readTime(); }, "0A07073131"},
        LedCase{"init", [](IVok& v) { return v.led_init(); }, "0A07073232"},
        LedCase{"setFreeLot", [](IVok& v) { return v.led_setFreeLot("0102"); }, "0A070733330102"},
        LedCase{"setShowPattern", [](IVok& v) { return v.led_setShowPattern("01"); },
                "0A0707343401"},
        LedCase{"getShowPattern", [](IVok& v) { return v.led_getShowPattern(); }, "0A07073535"},
        LedCase{"setScrollSpeed", [](IVok& v) { return v.led_setScrollSpeed("03"); },
                "0A0707363603"},
        LedCase{"setShowStyle", [](IVok& v) { return v.led_setShowStyle("02"); }, "0A0707373702"},
        LedCase{"setTitle", [](IVok& v) { return v.led_setTitle("4142"); },
                "0A07073838"
                "4142"},
        LedCase{"setStandbyMessage", [](IVok& v) { return v.led_setStandbyMessage("43"); },
                "0A0707393943"},
        LedCase{"welcome", [](IVok& v) { return v.led_welcome("0010"); }, "0A070740400010"},
        LedCase{"goodbye", [](IVok& v) { return v.led_goodbye("0011"); }, "0A070741410011"},
        LedCase{"maintenance", [](IVok& v) { return v.led_mantanance(); }, "0A07074242"},
        LedCase{"showMessage", [](IVok& v) { return v.led_showMessage("44"); }, "0A0707434344"},
        LedCase{
            "setIpAddress",
            [](IVok& v) { return v.led_setIpAddress("192.168.1.100", 5000, "192.168.1.2", 6000); },
            "0A07070101C0A801641388C0A801021770"}),
    ledNamed);

// FF as the second byte means confirmed and gives "0", whatever follows. Otherwise the bytes
// between the first and the last are returned as hex, so 0B 12 34 56 B0 gives 123456 and 0B 34
// gives an empty text. A single byte is too short and gives "9"; the first byte is not compared
// with 0B, as 00 FF shows.
TEST_F(CommandTest, LedAnswers) {
    struct Case {
        const char* answer;
        const char* result;
    } cases[] = {
        {"0B FF 00 B0", "0"}, {"0B 12 34 56 B0", "123456"},
        {"0B 12 B0", "12"},   {"0B 34", ""},
        {"0B FF", "0"},       {"0B", "9"},
        {"00 FF", "0"},
    };
    for (const Case& c : cases) {
        tunnel->sent.clear();
        answer(hexBytes(c.answer));
        EXPECT_EQ(vok.led_readTime(), c.result) << c.answer;
        EXPECT_EQ(tunnel->sent.size(), 1u) << "any answer ends the exchange: " << c.answer;
    }
}

TEST_F(CommandTest, LedDefaultStationAndRefusals) {
    EXPECT_EQ(vok.getAddrNo(), 1);
    answer(hexBytes("0B FF B0"));
    vok.led_readTime();
    EXPECT_EQ(hexOf(tunnel->sent.at(0)), "0A01013131");

    // Drops the frame of the clock read, so that the emptiness check below sees only the refused
    // titles.
    tunnel->sent.clear();
    EXPECT_EQ(vok.led_setTitle(std::string(2 * 1020, '4').c_str()), "9");  // does not fit
    EXPECT_EQ(vok.led_setTitle("123"), "9");                               // odd text
    EXPECT_EQ(vok.led_setTitle(nullptr), "9");
    EXPECT_TRUE(tunnel->sent.empty());

    answer(hexBytes("0B FF B0"));
    // The frame limit is 1024 bytes: 5 header bytes plus 1019 of title fill it, while the 1020
    // bytes tried above would make 1025.
    EXPECT_EQ(vok.led_setTitle(std::string(2 * 1019, '4').c_str()), "0");  // fits exactly
    ASSERT_EQ(tunnel->sent.size(), 1u);
    EXPECT_EQ(tunnel->sent[0].size(), 1024u);
}

// Each try sends once and receives up to twice, and there are two tries, hence 2 sends and 4
// receives when the board stays silent. An answer in the second receive still belongs to the first
// try and causes no further send.
TEST_F(CommandTest, LedTriesAndFailedSend) {
    // Silent: two receives per try, two tries.
    EXPECT_EQ(vok.led_init(), "9");
    EXPECT_EQ(tunnel->sent.size(), 2u);
    EXPECT_EQ(tunnel->receives, 4);

    // Nothing in the first receive, an answer in the second: one send.
    tunnel->sent.clear();
    answer(Bytes());
    answer(hexBytes("0B FF B0"));
    EXPECT_EQ(vok.led_init(), "0");
    EXPECT_EQ(tunnel->sent.size(), 1u);

    tunnel->sent.clear();
    tunnel->failSends = true;
    EXPECT_EQ(vok.led_init(), "9");
    // The double records a frame even when the send fails, so one entry means one attempt.
    // Controller commands differ here: they make a second try after a failed send.
    EXPECT_EQ(tunnel->sent.size(), 1u) << "a failed send ends the exchange";
}

// A board counts as present only when it returns data. A confirmation, an answer with nothing
// between its first and last byte, and silence all give 0.
TEST_F(CommandTest, LedProbeNeedsData) {
    struct Case {
        const char* answer;
        int result;
    } cases[] = {{"0B 12 34 B0", 1}, {"0B FF B0", 0}, {"0B 12", 0}, {"", 0}};
    for (const Case& c : cases) {
        answer(hexBytes(c.answer));
        EXPECT_EQ(vok.led_openDevice(), c.result) << c.answer;
        tunnel->answers.clear();
    }
    // Closing reports 1 even though the last probe failed.
    EXPECT_EQ(vok.led_closeDevice(), 1);
}

}  // namespace
