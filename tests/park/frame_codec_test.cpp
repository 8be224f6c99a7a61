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

// Runs tables of hex answers through the frame functions and checks what each one decides. A row
// becomes bytes through hexBytes, goes to the judge for its device, and the Verdict is compared
// field by field; resultText then turns a decisive verdict and the same bytes into the text a
// caller gets. Two further tests check the status table for each byte value and the test for a
// complete run of bytes. No device, clock or shared state is involved, so the tests can run in any
// order.
struct JudgeCase {
    const char* answer;  // hex
    uint8_t command;
    // Decisive does not mean usable: the LED byte 0B alone gives a decisive BadAnswer with the
    // result "9".
    bool decisive;
    OutcomeKind kind;
    AnswerFault fault;
    // The status byte as a number, such as 0xE3, or -1 where the verdict carries none.
    int status;
    // Compared only in decisive rows, so "" in the others is a filler. In the row AC 00 00 00 CA
    // it is a real expectation: data of no bytes.
    const char* result;  // for decisive verdicts
};

TEST(FrameCodec, CommandAnswersAreJudgedByBoundsKindAndCommand) {
    // The two bytes before the closing CA are the XOR and the low byte of the sum of the body
    // after the kind byte. For 00 01 CA AC they are 67 and 77 (the sum is 177 hex), so CA AC there
    // is data. Rows with 00 00 as check bytes are still accepted, so a mismatch alone does not
    // reject an answer.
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
        // CA AC inside a frame whose check bytes match it as one frame is
        // data (here the record, then the check bytes themselves).
        {"AC 05 00 01 CA AC 67 77 CA", 7, true, OutcomeKind::Data, AnswerFault::None, -1,
         "05##CAAC"},
        {"AC 05 00 01 40 70 FB CA AC CA", 7, true, OutcomeKind::Data, AnswerFault::None, -1,
         "05##4070FB"},
        {"AC 05 00 01 CA AC 67 77 CA AC 05 00 01 CA AC 67 77 CA", 7, false, OutcomeKind::BadAnswer,
         AnswerFault::Glued, -1, ""},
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
        // The empty row passes length 0, and data() of an empty vector may be null, so the judge
        // has to look at the length first.
        const Verdict v = judgeCommandAnswer(a.data(), static_cast<int>(a.size()), c.command);
        EXPECT_EQ(v.decisive, c.decisive) << c.answer;
        EXPECT_EQ(v.kind, c.kind) << c.answer;
        EXPECT_EQ(v.fault, c.fault) << c.answer;
        EXPECT_EQ(v.status, c.status) << c.answer;
        if (c.decisive) {
            // resultText needs the bytes that were judged, so the buffer has to outlive the
            // verdict.
            EXPECT_EQ(resultText(v, a.data()), c.result) << c.answer;
        }
    }
}

TEST(FrameCodec, LedAndDeletionAnswers) {
    // One table serves both judges, and led picks the one to call. An empty answer leaves the
    // matter open for both, while a short or wrong one settles it as "9".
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
        // Bytes written with decimal digits alone, such as 88, have no lower-case form and are
        // left out. E3 becomes "e3", which must give the fallback "2" instead of its mapped "5".
        if (lower != upper) {
            EXPECT_EQ(CAppProtocol::getErrorCode(lower), "2") << lower;
        }
    }
    // Text of any length other than two digits gets the fallback too, even if it begins with a
    // listed code such as 88.
    EXPECT_EQ(CAppProtocol::getErrorCode("880"), "2");
    EXPECT_EQ(CAppProtocol::getErrorCode(""), "2");
}

}  // namespace

// When the event wait may return a run without waiting for another datagram.
TEST(FrameCodec, WholeAnswerRunsForTheEventWait) {
    struct Case {
        const char* run;
        // The delimiters the wait was set up for, which may differ from those in the run: a
        // controller frame also completes a wait for 55 and AA.
        uint8_t stx, etx;
        bool whole;
        const char* why;
    } cases[] = {
        {"AC 02 88 88 88 CA", 0xAC, 0xCA, true, "status answer with its check bytes"},
        {"AC 03 11 22 CA F9 FD CA", 0xAC, 0xCA, true, "body holding CA, checks match"},
        {"AC 01 00 00 CA", 0xAC, 0xCA, true, "empty body: both checks 0"},
        {"AC 02 88 00 00 CA", 0xAC, 0xCA, false, "check bytes that do not match"},
        {"AC 03 11 22 CA", 0xAC, 0xCA, false, "first piece of a split answer ending in CA"},
        {"AC 02 88 88 88", 0xAC, 0xCA, false, "no end byte yet"},
        {"AC 00 CA", 0xAC, 0xCA, false, "shorter than an answer frame"},
        {"0B FF B0", 0xAC, 0xCA, false, "an LED answer where a controller answer is due"},
        {"AC 02 88 88 88 CA", 0x55, 0xAA, true, "deletion confirmed by a controller frame"},
        {"55 02 88 AA", 0x55, 0xAA, true, "deletion answer in its own delimiters"},
        {"0B FF B0", 0x0B, 0xB0, true, "LED acknowledgement"},
        {"0B B0", 0x0B, 0xB0, true, "LED answer of two bytes"},
        {"0B 12 34", 0x0B, 0xB0, false, "LED answer still coming"},
        {"B0", 0x0B, 0xB0, false, "one byte"},
        {"", 0x0B, 0xB0, false, "nothing"},
    };
    // Controller frames need matching check bytes. For 11 22 CA the XOR is F9 and the sum FD, so
    // that run is whole, but AC 03 11 22 CA would have 11 22 as the checks of an empty body and
    // must wait for more. LED runs carry no such checks and pass on their first and last byte.
    for (const Case& c : cases) {
        const Bytes run = hexBytes(c.run);
        EXPECT_EQ(isCompleteAnswerRun(run.data(), static_cast<int>(run.size()), c.stx, c.etx),
                  c.whole)
            << c.why;
    }
}
