/*
 * Pins the byte-level behaviour of CAppProtocol: frame layouts, check bytes, hex conversion,
 * status codes, password scrambling and date parsing. The frame tests fill a codec through
 * deviceCodec, build a frame through frameOf and compare its hex text, so one wrong byte shows in
 * the failure message. The static helpers are mostly driven by tables of input and expected
 * output, including input they must refuse. The last test goes through a CVokUdpObj, but only for
 * its hex formatter. No test here exchanges data with a peer.
 */
#include <gtest/gtest.h>
#include <qztsdk/AppProtocol.h>
#include <qztsdk/VokUdpObj.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "support/test_util.h"

using qzt_test::Bytes;
using qzt_test::hexBytes;
using qzt_test::hexOf;

namespace {

// A codec set up as every device object sets it: product type 0x51,
// version 0x10.
CAppProtocol deviceCodec(unsigned char command, const std::string& payloadHex) {
    CAppProtocol codec;
    codec.setProductType(0x51);
    codec.setVersion(0x10);
    codec.setCommand(command);
    // EXPECT rather than ASSERT, because gtest's fatal assertions return void and cannot be used
    // in a function that returns a value. A refused payload is therefore reported and the test
    // runs on.
    EXPECT_TRUE(codec.setData(payloadHex));
    return codec;
}

using FrameBuilder = bool (CAppProtocol::*)(unsigned char*, int*);

// Takes the builder as a member pointer so that one helper serves all the frame kinds. The buffer
// must hold the largest frame: 1023 payload bytes plus the 14 fixed bytes of the addressed form
// make 1037.
std::string frameOf(CAppProtocol& codec, FrameBuilder build) {
    unsigned char buffer[1100];
    int length = -1;
    EXPECT_TRUE((codec.*build)(buffer, &length));
    return hexOf(Bytes(buffer, buffer + length));
}

// The layout is A5, then product type, version and command each sent twice, a two-byte length with
// the high byte first, the payload, its XOR, its sum, and 5A. For 4A81 the length is 0002 and both
// check bytes are CB.
TEST(FrameLayouts, CommandFrames) {
    CAppProtocol readTime = deviceCodec(3, "");
    EXPECT_EQ(frameOf(readTime, &CAppProtocol::getBytes2),
              "A55151101003030000"
              "0000"
              "5A");
    CAppProtocol probe = deviceCodec(5, "4A81");
    EXPECT_EQ(frameOf(probe, &CAppProtocol::getBytes2), "A551511010050500024A81CBCB5A");
}

TEST(FrameLayouts, AddressedFrameLengthAndAddressForms) {
    CAppProtocol codec = deviceCodec(7, std::string(600, 'A'));  // 300 bytes of 0xAA
    codec.setAddress(0x12);
    std::string oneByte = frameOf(codec, &CAppProtocol::getBytes);
    // The addressed frame has 14 fixed bytes, two more than the plain one, for the address. Each
    // byte is two hex digits.
    EXPECT_EQ(oneByte.size(), 2u * (300 + 14));
    // With a one-byte address, the address and the length are each one byte sent twice. 300 is
    // 0x012C, so only the low byte 2C appears and the length on the wire is cut.
    EXPECT_EQ(oneByte.substr(0, 22),
              "A551511010"
              "1212"
              "0707"
              "2C2C");
    // The address length also switches the length field: both become two-byte numbers with the
    // high byte first, so 300 travels whole as 012C.
    codec.setAddressLength(2);
    std::string twoByte = frameOf(codec, &CAppProtocol::getBytes);
    EXPECT_EQ(twoByte.substr(0, 22),
              "A551511010"
              "0012"
              "0707"
              "012C");
    EXPECT_EQ(twoByte.substr(twoByte.size() - 2), "5A");
}

TEST(FrameLayouts, LedAndDeleteRecordFrames) {
    CAppProtocol codec = deviceCodec(0x33, "0102");
    codec.setAddress(0x07);
    // This frame starts with 0A, doubles address and command, and ends with the payload: no
    // length, check bytes or end byte.
    EXPECT_EQ(frameOf(codec, &CAppProtocol::getBytesLed), "0A070733330102");

    // A codec with no address set puts FFFF in the address place; the second form stops after
    // AA55.
    CAppProtocol fresh;
    EXPECT_EQ(frameOf(fresh, &CAppProtocol::getDeleteRecord), "AA55FFFF");
    EXPECT_EQ(frameOf(fresh, &CAppProtocol::getDeleteRecord2), "AA55");
    fresh.setAddressLength(2);
    fresh.setAddress(3);
    EXPECT_EQ(frameOf(fresh, &CAppProtocol::getDeleteRecord), "AA550003");
}

TEST(CheckBytes, CoverOnlyThePayload) {
    struct Case {
        const char* payload;
        unsigned char x;
        unsigned char sum;
    } cases[] = {{"4A81", 0xCB, 0xCB}, {"2000", 0x20, 0x20}, {"", 0, 0}, {"FFFF01", 0x01, 0xFF}};
    for (const Case& c : cases) {
        CAppProtocol codec = deviceCodec(1, c.payload);
        EXPECT_EQ(codec.getDataXor(), c.x) << c.payload;
        EXPECT_EQ(codec.getDataSum(), c.sum) << c.payload;
    }
}

// Covers an odd digit count, 1024 bytes given as text, a null pointer with a negative length, and
// 1024 bytes given as binary. Each must fail before the stored payload or its length is touched.
TEST(SetData, RefusalsKeepThePreviousPayload) {
    CAppProtocol codec = deviceCodec(1, "A1B2");
    EXPECT_FALSE(codec.setData(std::string("ABC")));
    EXPECT_FALSE(codec.setData(std::string(2048, '0')));
    EXPECT_FALSE(codec.setData(nullptr, -1));
    EXPECT_FALSE(codec.setData(codec.data, 1024));
    EXPECT_EQ(codec.dataLength, 2);
    EXPECT_EQ(codec.data[0], 0xA1);
    EXPECT_EQ(codec.data[1], 0xB2);
}

TEST(SetData, LimitsAndEmptyPayload) {
    // 2046 digits make 1023 bytes, the largest payload accepted. The plain frame adds 12 bytes,
    // hence 1035.
    CAppProtocol codec = deviceCodec(1, std::string(2046, 'f'));
    EXPECT_EQ(codec.dataLength, 1023);
    EXPECT_EQ(frameOf(codec, &CAppProtocol::getBytes2).size(), 2u * 1035);

    EXPECT_TRUE(codec.setData(std::string()));
    EXPECT_EQ(codec.dataLength, 0);
    EXPECT_EQ(frameOf(codec, &CAppProtocol::getBytes2), "A5515110100101000000005A");
}

TEST(SetData, ClearsTheBufferBehindAShorterPayload) {
    CAppProtocol codec = deviceCodec(1, "FFFFFFFF");
    ASSERT_TRUE(codec.setData(std::string("01")));
    // These positions held FF from the longer payload, so a copy that did not clear the rest would
    // show here.
    EXPECT_EQ(codec.data[1], 0);
    EXPECT_EQ(codec.data[3], 0);
}

// A pair is read up to its first non-hex character: "1G" gives 01, not 10, and "G1" gives 00. Bad
// digits are not an error, so callers cannot use the result to validate text.
TEST(HexText, PairReadingRules) {
    struct Case {
        const char* text;
        const char* bytes;
    } cases[] = {{"4a81", "4A81"}, {"4A81", "4A81"}, {"G1", "00"},
                 {"1G", "01"},     {"zz", "00"},     {"0f0F", "0F0F"}};
    for (const Case& c : cases) {
        unsigned char out[4] = {0};
        ASSERT_TRUE(CAppProtocol::hex2bin(out, 4, c.text)) << c.text;
        EXPECT_EQ(hexOf(Bytes(out, out + strlen(c.text) / 2)), c.bytes) << c.text;
    }
}

// Text that is too long for the buffer or has an odd length must leave the output untouched. Empty
// text counts as success.
TEST(HexText, Hex2binRefusals) {
    unsigned char out[2] = {0x11, 0x22};
    EXPECT_FALSE(CAppProtocol::hex2bin(out, 2, "ABCDEF"));
    EXPECT_FALSE(CAppProtocol::hex2bin(out, 2, "ABC"));
    EXPECT_EQ(out[0], 0x11);
    EXPECT_EQ(out[1], 0x22);
    EXPECT_TRUE(CAppProtocol::hex2bin(out, 2, ""));
}

TEST(HexText, Bin2hex) {
    const unsigned char bytes[] = {0x00, 0xAB};
    EXPECT_EQ(CAppProtocol::bin2hex(bytes, 2), "00AB");
    EXPECT_EQ(CAppProtocol::bin2hex(bytes, 0), "");
    EXPECT_EQ(CAppProtocol::bin2hex(bytes, -3), "");
}

// Matching is exact and case-sensitive. Unknown, lower-case, empty or overlong codes all yield
// "2", the same result as E0, so callers cannot tell them from that status.
TEST(StatusCodes, MapToResults) {
    const char* table[][2] = {{"88", "0"}, {"E0", "2"}, {"E1", "3"}, {"E2", "4"}, {"E3", "5"},
                              {"E4", "6"}, {"E5", "7"}, {"E6", "8"}, {"E7", "1"}, {"E8", "C"},
                              {"E9", "2"}, {"e1", "2"}, {"00", "2"}, {"", "2"},   {"880", "2"}};
    for (auto& row : table)
        EXPECT_EQ(CAppProtocol::getErrorCode(row[0]), row[1]) << row[0];
}

std::string scrambled(const char* password) {
    char out[20];
    memset(out, 0, sizeof(out));
    EXPECT_TRUE(CAppProtocol::tranPwd(password, out));
    // The bounded length keeps the read inside the buffer even if no terminator was written.
    return std::string(out, strnlen(out, sizeof(out)));
}

TEST(PasswordScrambler, PublishedKeysTravelUnchanged) {
    EXPECT_EQ(scrambled("FFFFFFFFFFFF"), "FFFFFFFFFFFF");
    EXPECT_EQ(scrambled("A0A1A2A3A4A5"), "A0A1A2A3A4A5");
    // The lower-case spelling is not recognised as the published key, so it is scrambled like an
    // ordinary password.
    std::string lower = scrambled("a0a1a2a3a4a5");
    EXPECT_EQ(lower.size(), 12u);
    EXPECT_NE(lower, "A0A1A2A3A4A5");
}

TEST(PasswordScrambler, ReordersSubstitutesPadsAndCuts) {
    std::string s = scrambled("123456789ABC");
    ASSERT_EQ(s.size(), 12u);
    for (char c : s)
        EXPECT_TRUE(isxdigit(static_cast<unsigned char>(c)) && !islower(c));
    // The scrambled form is a permutation of the substituted characters.
    std::string substituted;
    for (char c : std::string("123456789ABC"))
        substituted += CAppProtocol::tranChar(c);
    std::string a = s, b = substituted;
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    EXPECT_EQ(a, b);
    EXPECT_NE(s, substituted);  // the order changed

    // The input has 16 characters; the last four must not change the result.
    EXPECT_EQ(scrambled("123456789ABCDEF0"), s);  // only the first 12 count
    // Short passwords are padded with blanks, which substitute to '0'.
    std::string shortOne = scrambled("12345");
    // Seven zeros stand for the 12 - 5 padding blanks. Both sides are sorted because this check
    // fixes which characters appear, not where they land.
    std::string expected = "0000000";
    for (char c : std::string("12345"))
        expected += CAppProtocol::tranChar(c);
    std::sort(shortOne.begin(), shortOne.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(shortOne, expected);
}

TEST(PasswordScrambler, SubstitutionIsAPermutationOfTheHexDigits) {
    std::string image;
    for (char c : std::string("0123456789ABCDEF"))
        image += CAppProtocol::tranChar(c);
    std::sort(image.begin(), image.end());
    EXPECT_EQ(image, "0123456789ABCDEF");
    // 'G' and '/' sit just outside the ranges 'A' to 'F' and '0' to '9' in ASCII, so they catch
    // range checks that are off by one.
    for (char c : {'G', 'a', ' ', '/', '\0'})
        EXPECT_EQ(CAppProtocol::tranChar(c), '0') << c;
}

TEST(PasswordScrambler, ResultEqualToAPublishedKeyIsSentEmpty) {
    // Find the password whose scrambled form is the transport key: every
    // character maps to F, so it is the preimage of F in every position.
    char preimage = 0;
    for (char c : std::string("0123456789ABCDEF")) {
        if (CAppProtocol::tranChar(c) == 'F')
            preimage = c;
    }
    ASSERT_NE(preimage, 0);
    // Repeating one character makes the reordering irrelevant. It cannot be 'F' itself if the test
    // above holds, since twelve F's travel unchanged instead of coming back empty.
    std::string password(12, preimage);
    char out[20];
    memset(out, 0x55, sizeof(out));
    memset(out, 0, 15);
    // The only non-zero byte among the 15 checked below, so a call that succeeds without clearing
    // the output fails at index 0.
    out[0] = 'X';
    ASSERT_TRUE(CAppProtocol::tranPwd(password.c_str(), out));
    for (int i = 0; i < 15; ++i)
        EXPECT_EQ(out[i], 0) << i;
}

// The fields hold the plain year and a month counted from 1, unlike the standard tm convention, so
// they need converting before mktime. Only ranges are checked: 31 February passes. A leading blank
// and trailing text are tolerated, and an overflowing year is clamped to INT_MAX.
TEST(DateParsing, Str2Date) {
    struct Case {
        const char* text;
        int result, year, month, day;
    } cases[] = {{"2024-02-31", 0, 2024, 2, 31},
                 {"2024-5-6", 0, 2024, 5, 6},
                 {" 2024-05-06xyz", 0, 2024, 5, 6},
                 {"1899-12-31", -1, 0, 0, 0},
                 {"2024-13-01", -1, 0, 0, 0},
                 {"2024-00-01", -1, 0, 0, 0},
                 {"2024-01-32", -1, 0, 0, 0},
                 {"2024-05", -1, 0, 0, 0},
                 {"", -1, 0, 0, 0},
                 {"99999999999-1-1", 0, INT_MAX, 1, 1}};
    for (const Case& c : cases) {
        tm t{};
        // A marker no accepted row produces, to show whether a refused text wrote to the record.
        t.tm_year = -7;
        EXPECT_EQ(CAppProtocol::str2Date(c.text, t), c.result) << c.text;
        if (c.result == 0) {
            EXPECT_EQ(t.tm_year, c.year);
            EXPECT_EQ(t.tm_mon, c.month);
            EXPECT_EQ(t.tm_mday, c.day);
        } else {
            EXPECT_EQ(t.tm_year, -7) << "refused text must leave the record alone";
        }
    }
}

// The time part is required in full, with hours to 23 and minutes and seconds to 59; a leap second
// of 60 is refused.
TEST(DateParsing, Str2DateTime) {
    struct Case {
        const char* text;
        int result;
    } cases[] = {{"2024-05-06 00:00:00", 0},  {"2024-05-06 23:59:59", 0},
                 {"2024-05-06 24:00:00", -1}, {"2024-05-06 12:60:00", -1},
                 {"2024-05-06 12:00:60", -1}, {"2024-05-06", -1},
                 {"2024-05-06 12:30", -1},    {"1899-05-06 12:00:00", -1}};
    for (const Case& c : cases) {
        tm t{};
        t.tm_hour = 99;
        EXPECT_EQ(CAppProtocol::str2DateTime(c.text, t), c.result) << c.text;
        if (c.result != 0) {
            EXPECT_EQ(t.tm_hour, 99) << c.text;
        }
    }
    tm t{};
    ASSERT_EQ(CAppProtocol::str2DateTime("2024-5-6 7:8:9", t), 0);
    EXPECT_EQ(t.tm_year, 2024);
    EXPECT_EQ(t.tm_mon, 5);
    EXPECT_EQ(t.tm_mday, 6);
    EXPECT_EQ(t.tm_hour, 7);
    EXPECT_EQ(t.tm_min, 8);
    EXPECT_EQ(t.tm_sec, 9);
}

TEST(CharToHexStr, WithAndWithoutBlanks) {
    char ip[] = "127.0.0.1";
    CVokUdpObj vok(ip, 1);
    // 0xAB is negative where char is signed; it must still print as AB, without sign-extended
    // digits. In the spaced form a blank follows every byte, the last one included.
    const char bytes[] = {0x01, static_cast<char>(0xAB)};
    EXPECT_EQ(vok.charToHexStr(bytes, 2, false), "01AB");
    EXPECT_EQ(vok.charToHexStr(bytes, 2, true), "01 AB ");
    EXPECT_EQ(vok.charToHexStr(bytes, 0, true), "");
}

}  // namespace
