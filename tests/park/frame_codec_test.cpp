// The pure frame functions: answer judging by kind, fault and command, and
// the status table on bytes against the codec's text form.
#include "frame_codec.h"

#include <gtest/gtest.h>
#include <qztsdk/AppProtocol.h>

#include "support/test_util.h"

using namespace qzt::internal;
using qzt::OutcomeKind;
using qzt_test::Bytes;
using qzt_test::hexBytes;

namespace {

// One row gives the judge an answer and a command, then states the whole expected verdict. A
// status of -1 marks the rows where no status byte is taken from the answer. Rows that are not
// decisive leave result empty, because it is compared only when decisive is true.
struct JudgeCase {
    const char* answer;  // hex
    uint8_t command;
    bool decisive;
    OutcomeKind kind;
    AnswerFault fault;
    int status;
    const char* result;  // for decisive verdicts
};

// The two bytes before the closing CA are not part of the data. With command 7, "AC 05 01 02 33 00
// 00 CA" loses 01 02 at the front and 00 00 at the back and gives "05##33"; without the 33 nothing
// is left, so the verdict is Success with "0".
TEST(FrameCodec, CommandAnswersAreJudgedByBoundsKindAndCommand) {
    const JudgeCase cases[] = {
        {"", 3, false, OutcomeKind::BadAnswer, AnswerFault::Empty, -1, ""},
        {"AC 02 88 CA", 3, false, OutcomeKind::BadAnswer, AnswerFault::TooShort, -1, ""},
        {"AD 02 88 00 00 CA", 3, false, OutcomeKind::BadAnswer, AnswerFault::BadBounds, -1, ""},
        {"AC 02 88 00 00 CB", 3, false, OutcomeKind::BadAnswer, AnswerFault::BadBounds, -1, ""},
        {"AC 02 88 CA AC 02 CA", 3, false, OutcomeKind::BadAnswer, AnswerFault::Glued, -1, ""},
        {"AC 06 00 00 CA", 3, false, OutcomeKind::BadAnswer, AnswerFault::UnlistedKind, -1, ""},
        // A record answer to anything but the record read is ruled out.
        {"AC 05 01 02 33 00 00 CA", 3, false, OutcomeKind::BadAnswer, AnswerFault::KindRuledOut, -1,
         ""},
        {"AC 05 01 02 33 00 00 CA", 7, true, OutcomeKind::Data, AnswerFault::None, -1, "05##33"},
        {"AC 05 01 02 00 00 CA", 7, true, OutcomeKind::Success, AnswerFault::None, -1, "0"},
        {"AC 02 88 00 00 CA", 3, true, OutcomeKind::Success, AnswerFault::None, 0x88, "0"},
        {"AC 02 E3 00 00 CA", 3, true, OutcomeKind::MappedStatus, AnswerFault::None, 0xE3, "5"},
        // Eight and sixteen bytes of kind 2 carry data; the status byte is
        // not read.
        {"AC 02 E3 12 34 00 00 CA", 3, true, OutcomeKind::Data, AnswerFault::None, -1, "1234"},
        {"AC 01 00 00 CA", 3, true, OutcomeKind::Refused, AnswerFault::None, -1, "9"},
        {"AC 00 00 00 CA", 3, true, OutcomeKind::Data, AnswerFault::None, -1, ""},
    };
    for (const JudgeCase& c : cases) {
        const Bytes a = hexBytes(c.answer);
        const Verdict v = judgeCommandAnswer(a.data(), static_cast<int>(a.size()), c.command);
        EXPECT_EQ(v.decisive, c.decisive) << c.answer;
        EXPECT_EQ(v.kind, c.kind) << c.answer;
        EXPECT_EQ(v.fault, c.fault) << c.answer;
        EXPECT_EQ(v.status, c.status) << c.answer;
        // The data text is built from the answer's bytes, so resultText gets the same buffer that
        // was judged, and only for a verdict that ends the exchange.
        if (c.decisive) {
            EXPECT_EQ(resultText(v, a.data()), c.result) << c.answer;
        }
    }
}

// Unlike a command answer, a malformed LED or deletion answer is decisive and gives "9"; only an
// empty one leaves the verdict open. An LED answer loses its first and last byte, so "0B 12 34 B0"
// gives "1234" and "0B FF" gives "0". A deletion answer is judged by its second and third bytes,
// so "00 02 88" succeeds even without AC in front.
TEST(FrameCodec, LedAndDeletionAnswers) {
    struct Case {
        bool led;
        const char* answer;
        bool decisive;
        OutcomeKind kind;
        int status;
        const char* result;
    } cases[] = {
        {true, "", false, OutcomeKind::BadAnswer, -1, ""},
        {true, "0B", true, OutcomeKind::BadAnswer, -1, "9"},
        {true, "0B FF", true, OutcomeKind::Success, -1, "0"},
        {true, "0B 12 34 B0", true, OutcomeKind::Data, -1, "1234"},
        {false, "", false, OutcomeKind::BadAnswer, -1, ""},
        {false, "55 02", true, OutcomeKind::BadAnswer, -1, "9"},
        {false, "00 02 88", true, OutcomeKind::Success, 0x88, "0"},
        {false, "AC 02 E0 00 00 CA", true, OutcomeKind::Refused, 0xE0, "9"},
        {false, "AC 03 88 00 00 CA", true, OutcomeKind::BadAnswer, -1, "9"},
    };
    for (const Case& c : cases) {
        const Bytes a = hexBytes(c.answer);
        const int n = static_cast<int>(a.size());
        // The led flag picks the judge for the row. The fault is not compared in this table.
        const Verdict v = c.led ? judgeLedAnswer(a.data(), n) : judgeDeleteAnswer(a.data(), n);
        EXPECT_EQ(v.decisive, c.decisive) << c.answer;
        EXPECT_EQ(v.kind, c.kind) << c.answer;
        EXPECT_EQ(v.status, c.status) << c.answer;
        if (c.decisive) {
            EXPECT_EQ(resultText(v, a.data()), c.result) << c.answer;
        }
    }
}

// The table works on bytes; the codec's text form maps through it only for
// two upper-case hex digits.
TEST(FrameCodec, StatusTableOnBytesMatchesTheTextForm) {
    // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
    for (int b = 0; b < 256; ++b) {
        const uint8_t byte = static_cast<uint8_t>(b);
        const std::string upper = CAppProtocol::bin2hex(&byte, 1);
        EXPECT_EQ(CAppProtocol::getErrorCode(upper), statusResult(byte)) << upper;
        std::string lower = upper;
        for (char& ch : lower)
            ch = static_cast<char>(tolower(ch));
        // Bytes whose hex has no letters, such as 88, read the same in both cases and must be
        // skipped here. For 0x3A the text "3a" differs from "3A" and must give "2".
        if (lower != upper) {
            EXPECT_EQ(CAppProtocol::getErrorCode(lower), "2") << lower;
        }
    }
    // "880" begins with a listed status, so this shows that the length counts and not just the
    // first two digits.
    EXPECT_EQ(CAppProtocol::getErrorCode("880"), "2");
    EXPECT_EQ(CAppProtocol::getErrorCode(""), "2");
}

}  // namespace
