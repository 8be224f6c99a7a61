// The one exchange engine of the device objects: a single retry loop whose
// differences between the command exchange, the LED exchange and the record
// deletion are rows of a profile table.
#ifndef QZTSDK_SRC_PARK_EXCHANGE_H
#define QZTSDK_SRC_PARK_EXCHANGE_H

#include <cstdint>
#include <string>

#include "frame_codec.h"

class IVok;

namespace qzt::internal {

enum class FrameLayout { Command, Led };

// Judges one received run (see frame_codec.h).
using AnswerJudge = Verdict (*)(const uint8_t* answer, int n, uint8_t command);

// How one kind of exchange runs.  The table is in exchange.cpp.
struct ExchangeProfile {
    const char* name;
    FrameLayout layout;
    int frameBufferSize;      // the outgoing frame's buffer
    int recvBufferSize;       // one receive takes at most this much
    bool drainBeforeEachTry;  // discard what waits on the socket before every send
    int pauseBeforeSendMs;    // sleep before every send
    int readsPerTry;          // receives per send while nothing comes
    bool failedSendEnds;      // a failed send ends the exchange ("9")
    int maxSends;             // sends per call at most (0: the device's tries)
    uint8_t answerStart;      // delimiters handed to the tunnel
    uint8_t answerEnd;
    bool logged;  // send and receive lines in the daily log
    AnswerJudge judge;
};

extern const ExchangeProfile kCommandProfile;
extern const ExchangeProfile kLedProfile;
extern const ExchangeProfile kDeleteProfile;

// Runs one exchange of `profile` on `device` under its mutex: `command` with
// the payload `payloadHex` (hex text), `timeoutMs` per receive.  Records the
// outcome for the calling thread and returns the result string.
std::string runExchange(IVok& device, const ExchangeProfile& profile, uint8_t command,
                        const std::string& payloadHex, int timeoutMs);

// Drops what the engine remembers of `device` (its pending late answers).
void forgetDevice(const IVok* device);

// "a.b.c.d:port" of a tunnel name, with the port read as unsigned.
std::string peerName(const char* tunnelName);

}  // namespace qzt::internal

#endif  // QZTSDK_SRC_PARK_EXCHANGE_H
