/// @file
/// Why a device operation ended the way it did: the reason channel.
///
/// Every device operation (the methods of IVok / CVokUdpObj that talk to a
/// device) and every plain QZT_Park_* call records its outcome for the
/// calling thread before it returns, like errno.  The result strings and
/// return codes stay what they are; the outcome tells, for example, a silent
/// device ("9" after every try) from a refusal ("9" from a kind-1 answer) or
/// from an argument refused before anything was sent.
///
///     char clock[32];
///     if (QZT_Park_ReadTime(handle, clock, sizeof(clock)) != 0) {
///         qzt::Outcome why = qzt::lastOutcome();
///         fprintf(stderr, "read time: %s\n", why.message.c_str());
///     }
///
/// Thread-safety: the outcome is kept per thread; an operation on one thread
/// never changes what another thread reads.
#ifndef QZTSDK_OUTCOME_H
#define QZTSDK_OUTCOME_H

#include <qztsdk/export.h>

#include <string>

namespace qzt {

/// How an operation ended.  The values are stable: new kinds are only ever
/// added at the end.
enum class OutcomeKind : int {
    /// The device confirmed ("0"): a status answer 0x88, a short record
    /// answer, an LED acknowledgement, a confirmed deletion.
    Success = 0,
    /// The device answered with data; the result string carries it.
    Data = 1,
    /// The device answered with a status other than success; the result is
    /// the status result mapped from it ("1" to "8", "C"); `status` holds the
    /// byte.
    MappedStatus = 2,
    /// The device refused the command: a refusal answer (kind 0x01), or a
    /// deletion answered with a status other than 0x88 (then `status` holds
    /// it).  The result is "9".
    Refused = 3,
    /// Nothing came back after every try ("9").
    NoAnswer = 4,
    /// The frame could not be sent, or the device's socket could not be set
    /// up ("9").
    SendFailed = 5,
    /// Something came back, but not a usable answer: glued frames, a wrong
    /// start or end byte, an unlisted answer kind, a kind the command does not
    /// take, a length the operation cannot read ("9").
    BadAnswer = 6,
    /// An argument was refused before anything was sent: an odd number of hex
    /// digits, a payload that is too long, a null text, an out-of-range item,
    /// a missing output buffer.
    ArgumentRefused = 7,
    /// The handle is not (or no longer) registered.
    HandleNotOpen = 8,
};

/// The outcome of the calling thread's last device operation.
struct Outcome {
    OutcomeKind kind = OutcomeKind::Success;
    /// The device's status byte (0-255) when the answer carried one that was
    /// judged (a status answer, a deletion answer), else -1.
    int status = -1;
    /// The answer kind (byte 1 of the answer frame, 0-255) of the last answer
    /// judged, else -1.
    int answerKind = -1;
    /// Frames sent by the operation (0 when nothing was sent).
    int tries = 0;
    /// A short English text, for example "no answer from 127.0.0.1:47000
    /// after 2 tries", "refused by the device: status E2", "payload refused
    /// before sending: odd number of hex digits".
    std::string message;
};

/// The outcome of the last device operation or plain call made on the
/// calling thread.  Before any such call: kind Success with the message
/// "no operation yet".
QZT_API Outcome lastOutcome();

/// The name of a kind, as written in this header ("NoAnswer"); "Unknown" for
/// a value outside the enumeration.
QZT_API const char* outcomeKindName(OutcomeKind kind);

}  // namespace qzt

#endif  // QZTSDK_OUTCOME_H
