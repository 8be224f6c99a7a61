#include "frame_codec.h"

#include <cstdio>
#include <cstring>

#include "commands.h"
#include "hex_digits.h"
#include "results.h"

namespace qzt::internal {

namespace {

// Answer kinds (byte 1 of an answer frame).
constexpr uint8_t kKindData0 = 0x00;
constexpr uint8_t kKindRefusal = 0x01;
constexpr uint8_t kKindStatus = 0x02;
constexpr uint8_t kKindData3 = 0x03;
constexpr uint8_t kKindData4 = 0x04;
constexpr uint8_t kKindRecord = 0x05;

constexpr uint8_t kStatusSuccess = 0x88;
constexpr uint8_t kLedAcknowledge = 0xFF;

// Status answers of these lengths carry data instead of a status.
constexpr int kTwoDataByteAnswerLength = 8;
constexpr int kTenDataByteAnswerLength = 16;
// A record answer of up to this length carries no record.
constexpr int kMaxEmptyRecordAnswerLength = 7;

// Controller status bytes and the results they stand for; every other byte
// gives "2".
struct StatusMapping {
    uint8_t status;
    const char* result;
};
const StatusMapping kStatusTable[] = {
    {0x88, "0"}, {0xE0, "2"}, {0xE1, "3"}, {0xE2, "4"}, {0xE3, "5"}, {0xE4, "6"},
    {0xE5, "7"}, {0xE6, "8"}, {0xE7, "1"}, {0xE8, "C"}, {0xE9, "2"},
};
const char kUnknownStatusResult[] = "2";

// Leaves decisive at false and fixed at null, so resultText would give an empty string for such a
// verdict.
Verdict dropped(AnswerFault fault, int answerKind = -1) {
    Verdict v;
    v.kind = OutcomeKind::BadAnswer;
    v.fault = fault;
    v.answerKind = answerKind;
    return v;
}

// Only the pointer is stored, so fixed has to refer to text that outlives the verdict, such as a
// literal or a table entry.
Verdict decided(OutcomeKind kind, const char* fixed, int answerKind = -1, int status = -1) {
    Verdict v;
    v.decisive = true;
    v.kind = kind;
    v.fixed = fixed;
    v.answerKind = answerKind;
    v.status = status;
    return v;
}

// The range is not checked here: the caller must keep from + length within the received run.
Verdict data(int from, int length, int answerKind, const char* prefix = "") {
    Verdict v;
    v.decisive = true;
    v.kind = OutcomeKind::Data;
    v.answerKind = answerKind;
    v.prefix = prefix;
    v.from = from;
    v.length = length;
    return v;
}

// True when the two bytes before the end byte of AC kind body xor sum CA
// are the XOR and the sum of its body, as the controller computes them.
bool checkBytesMatch(const uint8_t* run, int n) {
    const uint8_t* body = run + 2;
    const int bodyLength = n - kMinCommandAnswerLength;
    return run[n - 3] == payloadXor(body, bodyLength) && run[n - 2] == payloadSum(body, bodyLength);
}

// True when an end byte is directly followed by a start byte inside the run
// and the run is not one frame by its check bytes: two answers that arrived
// back to back and were joined by the tunnel.  A record's data and check
// bytes are arbitrary, so CA AC inside one whole frame is just data; two
// glued frames pass the check only by chance (about 1 in 65,536).
bool isMultiPackage(const uint8_t* answer, int n) {
    for (int p = 1; p + 1 <= n - 1; ++p) {
        if (answer[p] == kAnswerEnd && answer[p + 1] == kAnswerStart)
            return !checkBytesMatch(answer, n);
    }
    return false;
}

std::string byteText(int value) {
    char text[4];
    // The mask keeps the text at two digits plus the NUL, also for a kind of -1, which prints as
    // FF.
    snprintf(text, sizeof(text), "%02X", value & 0xFF);
    return text;
}

}  // namespace

uint8_t payloadXor(const uint8_t* payload, int length) {
    uint8_t x = 0;
    for (int i = 0; i < length; ++i)
        x ^= payload[i];
    return x;
}

// Sums modulo 256: FF and 02 give 01. With length 0 the payload is not read and may be null.
uint8_t payloadSum(const uint8_t* payload, int length) {
    uint8_t s = 0;
    for (int i = 0; i < length; ++i)
        s = static_cast<uint8_t>(s + payload[i]);
    return s;
}

// Header fields go out twice, but the length goes out once, high byte first: 300 payload bytes are
// sent as 01 2C.
int encodeCommandFrame(const FrameFields& f, uint8_t* out) {
    const int n = f.payloadLength;
    uint8_t* p = out;
    *p++ = kCommandStart;
    *p++ = f.productType;
    *p++ = f.productType;
    *p++ = f.version;
    *p++ = f.version;
    *p++ = f.command;
    *p++ = f.command;
    *p++ = static_cast<uint8_t>(n / 256);
    *p++ = static_cast<uint8_t>(n % 256);
    // An empty payload may come with a null pointer, which memcpy must not receive even for zero
    // bytes.
    if (n > 0)
        memcpy(p, f.payload, static_cast<size_t>(n));
    p += n;
    *p++ = payloadXor(f.payload, n);
    *p++ = payloadSum(f.payload, n);
    *p++ = kCommandEnd;
    return static_cast<int>(p - out);
}

int encodeAddressedFrame(const FrameFields& f, uint8_t* out) {
    const int n = f.payloadLength;
    // Decides both the address and the length field. A length of 44 goes out as 2C 2C in the
    // one-byte form and as 00 2C in the 16-bit form; the one-byte form can state at most 255.
    const bool oneByteFields = f.addressLength == 1;
    uint8_t* p = out;
    *p++ = kCommandStart;
    *p++ = f.productType;
    *p++ = f.productType;
    *p++ = f.version;
    *p++ = f.version;
    *p++ = oneByteFields ? f.address : 0x00;
    *p++ = f.address;
    *p++ = f.command;
    *p++ = f.command;
    *p++ = static_cast<uint8_t>(oneByteFields ? n % 256 : n / 256);
    *p++ = static_cast<uint8_t>(n % 256);
    if (n > 0)
        memcpy(p, f.payload, static_cast<size_t>(n));
    p += n;
    *p++ = payloadXor(f.payload, n);
    *p++ = payloadSum(f.payload, n);
    *p++ = kCommandEnd;
    return static_cast<int>(p - out);
}

int encodeLedFrame(const FrameFields& f, uint8_t* out) {
    out[0] = kLedStart;
    out[1] = f.address;
    out[2] = f.address;
    out[3] = f.command;
    out[4] = f.command;
    // The payload starts right after the five header bytes, so the overhead is also its offset.
    // The frame carries no length field.
    if (f.payloadLength > 0)
        memcpy(out + kLedFrameOverhead, f.payload, static_cast<size_t>(f.payloadLength));
    return f.payloadLength + kLedFrameOverhead;
}

// Only the address fields are used; command and payload do not enter this frame.
int encodeDeleteRecordFrame(const FrameFields& f, uint8_t* out) {
    out[0] = 0xAA;
    out[1] = 0x55;
    out[2] = f.addressLength == 1 ? f.address : 0x00;
    out[3] = f.address;
    return 4;
}

int encodeDeleteRecordFrame2(uint8_t* out) {
    out[0] = 0xAA;
    out[1] = 0x55;
    return 2;
}

const char* statusResult(uint8_t status) {
    for (const StatusMapping& m : kStatusTable) {
        if (m.status == status)
            return m.result;
    }
    return kUnknownStatusResult;
}

bool takesRecordAnswer(uint8_t command) {
    return command == cmd::kReadRecord;
}

std::string faultText(AnswerFault fault, int kind, uint8_t command) {
    switch (fault) {
        case AnswerFault::None:
            return "no fault";
        case AnswerFault::Empty:
            return "nothing received";
        case AnswerFault::TooShort:
            return "answer too short";
        case AnswerFault::TooLong:
            return "answer too long";
        case AnswerFault::BadBounds:
            return "wrong start or end byte";
        case AnswerFault::Glued:
            return "two answer frames glued together";
        case AnswerFault::UnlistedKind:
            return "unlisted answer kind " + byteText(kind);
        case AnswerFault::KindRuledOut:
            return "answer kind " + byteText(kind) + " does not answer command " +
                   byteText(command);
        case AnswerFault::NotStatus:
            return "answer kind " + byteText(kind) + " is not a status answer";
    }
    // Reached only for a value outside the enumerators, since every listed fault returns above.
    return "unusable answer";
}

std::string resultText(const Verdict& v, const uint8_t* answer) {
    // A fixed result wins and the answer is not touched.
    if (v.fixed != nullptr)
        return v.fixed;
    std::string text(v.prefix);
    // Two digits per byte; a negative length is taken as 0 because the cast would turn it into a
    // huge size.
    text.reserve(text.size() + 2 * static_cast<size_t>(v.length > 0 ? v.length : 0));
    for (int i = 0; i < v.length; ++i) {
        const uint8_t b = answer[v.from + i];
        text.push_back(kHexDigits[b >> 4]);
        text.push_back(kHexDigits[b & 0x0F]);
    }
    return text;
}

Verdict judgeCommandAnswer(const uint8_t* answer, int n, uint8_t command) {
    if (n <= 0)
        return dropped(AnswerFault::Empty);
    if (n < kMinCommandAnswerLength)
        return dropped(AnswerFault::TooShort);
    if (n > kMaxCommandAnswerLength)
        return dropped(AnswerFault::TooLong);
    // The length checks above must come first: they make answer[n - 1] and the later reads of
    // bytes 1 and 2 valid.
    if (answer[0] != kAnswerStart || answer[n - 1] != kAnswerEnd)
        return dropped(AnswerFault::BadBounds);
    if (isMultiPackage(answer, n))
        return dropped(AnswerFault::Glued);
    const uint8_t kind = answer[1];
    // Bytes 2 .. n-4: the body; the two bytes before the end byte are not
    // examined.
    const int bodyLength = n - kMinCommandAnswerLength;
    switch (kind) {
        case kKindStatus:
            // The exact length is tested before the status byte, so a 16-byte answer is data
            // whatever byte 2 holds. Bytes 3 to 12 are taken, which ends just before the two
            // unexamined bytes.
            if (n == kTenDataByteAnswerLength)
                return data(3, 10, kind);
            if (n == kTwoDataByteAnswerLength)
                return data(3, 2, kind);
            if (answer[2] == kStatusSuccess)
                return decided(OutcomeKind::Success, kSuccessResult, kind, answer[2]);
            // Several status bytes share the result "2"; the raw byte stays in the verdict to tell
            // them apart.
            return decided(OutcomeKind::MappedStatus, statusResult(answer[2]), kind, answer[2]);
        case kKindData0:
        case kKindData3:
        case kKindData4:
            // A five-byte answer has a body of 0 bytes and is still decisive, with an empty
            // result.
            return data(2, bodyLength, kind);
        case kKindRecord:
            if (!takesRecordAnswer(command))
                return dropped(AnswerFault::KindRuledOut, kind);
            if (n <= kMaxEmptyRecordAnswerLength)
                return decided(OutcomeKind::Success, kSuccessResult, kind);
            // Skips two body bytes: for n = 10 the body is 5 bytes long, and bytes 4 to 6 follow
            // the prefix.
            return data(4, bodyLength - 2, kind, kRecordPrefix);
        case kKindRefusal:
            return decided(OutcomeKind::Refused, kFailResult, kind);
        default:
            return dropped(AnswerFault::UnlistedKind, kind);
    }
}

Verdict judgeLedAnswer(const uint8_t* answer, int n) {
    if (n <= 0)
        return dropped(AnswerFault::Empty);
    // Unlike an empty run, a too short one is decisive here and ends the exchange while still
    // naming its fault.
    if (n < kMinLedAnswerLength) {
        Verdict v = decided(OutcomeKind::BadAnswer, kFailResult);
        v.fault = AnswerFault::TooShort;
        return v;
    }
    if (answer[1] == kLedAcknowledge)
        return decided(OutcomeKind::Success, kSuccessResult);
    // Leaves out the first and the last byte: n = 6 gives bytes 1 to 4, n = 2 an empty result.
    return data(1, n - 2, -1);
}

Verdict judgeDeleteAnswer(const uint8_t* answer, int n) {
    if (n <= 0)
        return dropped(AnswerFault::Empty);
    if (n < kMinDeleteAnswerLength) {
        Verdict v = decided(OutcomeKind::BadAnswer, kFailResult);
        v.fault = AnswerFault::TooShort;
        return v;
    }
    const uint8_t kind = answer[1];
    // Another kind is decisive here, whereas the command judge drops kinds it does not list and
    // lets the next try start.
    if (kind != kKindStatus) {
        Verdict v = decided(OutcomeKind::BadAnswer, kFailResult, kind);
        v.fault = AnswerFault::NotStatus;
        return v;
    }
    if (answer[2] == kStatusSuccess)
        return decided(OutcomeKind::Success, kSuccessResult, kind, answer[2]);
    // The status byte is not mapped through the table; it is only kept in the verdict.
    return decided(OutcomeKind::Refused, kFailResult, kind, answer[2]);
}

bool isCompleteAnswerRun(const uint8_t* run, int n, uint8_t stx, uint8_t etx) {
    if (run == nullptr || n <= 0)
        return false;
    if (n >= kMinCommandAnswerLength && run[0] == kAnswerStart && run[n - 1] == kAnswerEnd &&
        checkBytesMatch(run, n))
        return true;
    if (stx == kAnswerStart && etx == kAnswerEnd)
        return false;
    return n >= kMinLedAnswerLength && run[0] == stx && run[n - 1] == etx;
}

}  // namespace qzt::internal
