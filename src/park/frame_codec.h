// The controller and LED frames as pure functions on bytes: encoding every
// outgoing frame, decoding and judging every answer.  Nothing here touches a
// socket, the log or a device object; hex text is made only where a result
// string is formed (resultText).
#ifndef QZTSDK_SRC_PARK_FRAME_CODEC_H
#define QZTSDK_SRC_PARK_FRAME_CODEC_H

#include <qztsdk/outcome.h>

#include <cstdint>
#include <string>

namespace qzt::internal {

// ---- Outgoing frames --------------------------------------------------------

// The header fields and payload of one outgoing frame.
struct FrameFields {
    uint8_t productType = 0;
    uint8_t version = 0;
    uint8_t command = 0;
    uint8_t address = 0xFF;
    uint8_t addressLength = 1;  // 1: one-byte fields sent twice; else 16-bit
    const uint8_t* payload = nullptr;
    int payloadLength = 0;
};

constexpr uint8_t kCommandStart = 0xA5;
constexpr uint8_t kCommandEnd = 0x5A;
constexpr uint8_t kAnswerStart = 0xAC;
constexpr uint8_t kAnswerEnd = 0xCA;
constexpr uint8_t kLedStart = 0x0A;
// Delimiters handed to the tunnel for the LED and deletion answers (the
// exchanges do not check them in the answer).
constexpr uint8_t kLedAnswerStart = 0x0B;
constexpr uint8_t kLedAnswerEnd = 0xB0;
constexpr uint8_t kDeleteAnswerStart = 0x55;
constexpr uint8_t kDeleteAnswerEnd = 0xAA;

// Answer bounds of the three exchanges.
constexpr int kMinCommandAnswerLength = 5;     // AC kind x x CA
constexpr int kMaxCommandAnswerLength = 2048;  // the receive buffer
constexpr int kMinLedAnswerLength = 2;         // a first byte and byte 1
constexpr int kMaxLedAnswerLength = 2048;
constexpr int kMinDeleteAnswerLength = 3;  // bytes 1 and 2 are read
constexpr int kMaxDeleteAnswerLength = 128;

// Frame sizes around an n-byte payload.
constexpr int kCommandFrameOverhead = 12;
constexpr int kAddressedFrameOverhead = 14;
constexpr int kLedFrameOverhead = 5;

uint8_t payloadXor(const uint8_t* payload, int length);
uint8_t payloadSum(const uint8_t* payload, int length);

// Each writes its frame into `out` (sized by the caller for the overhead
// above plus the payload) and returns the frame's length.
int encodeCommandFrame(const FrameFields& f, uint8_t* out);
int encodeAddressedFrame(const FrameFields& f, uint8_t* out);
int encodeLedFrame(const FrameFields& f, uint8_t* out);
int encodeDeleteRecordFrame(const FrameFields& f, uint8_t* out);  // 4 bytes
int encodeDeleteRecordFrame2(uint8_t* out);                       // 2 bytes

// ---- Answers ------------------------------------------------------------

// Why an answer was not taken.
enum class AnswerFault {
    None,
    Empty,         // nothing came
    TooShort,      // fewer bytes than the exchange reads
    TooLong,       // more than the receive buffer holds
    BadBounds,     // wrong start or end byte
    Glued,         // an end byte followed by a start byte inside: two frames
    UnlistedKind,  // an answer kind the protocol does not know
    KindRuledOut,  // a kind the command never answers with
    NotStatus,     // a deletion answer that is no status answer
};

// A short English text for a fault ("glued frames"), with the kind where it
// matters.
std::string faultText(AnswerFault fault, int kind, uint8_t command);

// How one received byte run is judged.  A decisive verdict ends the
// exchange with its result; any other is dropped and the next try starts.
struct Verdict {
    bool decisive = false;
    OutcomeKind kind = OutcomeKind::NoAnswer;
    AnswerFault fault = AnswerFault::None;
    int answerKind = -1;  // byte 1 of the answer, or -1
    int status = -1;      // status byte judged, or -1
    // The result: `fixed` when set, else `prefix` followed by the hex text of
    // bytes [from, from + length) of the answer.
    const char* fixed = nullptr;
    const char* prefix = "";
    int from = 0;
    int length = 0;
};

// The result string of a verdict on `answer`: the one place where a result
// string is formed from an answer.
std::string resultText(const Verdict& v, const uint8_t* answer);

// Answer frame of the command exchange: AC kind body.. x x CA, 5 to 2048
// bytes.  Checks the bounds and glued frames (an end byte followed by a start
// byte inside, unless the check bytes match the run as one frame), then the
// kind.  A record
// answer (kind 0x05) is ruled out for every command but the record read.
Verdict judgeCommandAnswer(const uint8_t* answer, int n, uint8_t command);
// LED answer: any run of two bytes or more (byte 1 = FF: acknowledgement);
// a single byte is decisive too, with "9".
Verdict judgeLedAnswer(const uint8_t* answer, int n);
// Deletion answer: bytes 1-2 = 02 88 confirm; anything else refuses.
Verdict judgeDeleteAnswer(const uint8_t* answer, int n);

// ---- Completeness of a received run (the tunnel's event-driven wait) ------

// True when the bytes joined so far are one whole answer, so that a wait on
// events may return them without waiting for a further datagram:
//  - a controller answer frame AC kind body xor sum CA (5 bytes or more)
//    whose two bytes before the end are the XOR and the sum of its body, as
//    the check bytes of command frames are computed -- whatever delimiters
//    the exchange set (the deletion sets 55/AA, but controllers confirm it
//    with such a frame);
//  - for delimiters other than AC/CA (the LED boards' 0B/B0, which carry no
//    check bytes), a run of two bytes or more that begins with `stx` and
//    ends with `etx`.
// Anything else -- no end byte yet, check bytes that do not match, an
// unknown layout -- is not judged complete, and the wait keeps joining
// datagrams by the polling rules.
bool isCompleteAnswerRun(const uint8_t* run, int n, uint8_t stx, uint8_t etx);

// The status result ("0", "1".."8", "C", "2") of a controller status byte.
const char* statusResult(uint8_t status);

// True when `command`'s answer may be a record (kind 0x05).
bool takesRecordAnswer(uint8_t command);

}  // namespace qzt::internal

#endif  // QZTSDK_SRC_PARK_FRAME_CODEC_H
