#include "exchange.h"

#include <qztsdk/IVok.h>
#include <qztsdk/Utility.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "clock.h"
#include "commands.h"
#include "mutex.h"
#include "outcome_record.h"
#include "results.h"

namespace qzt::internal {

namespace {

// The tunnel polls in steps of this length; a receive of timeout t lasts
// about t + one step when nothing comes.
constexpr int kPollStepMs = 20;
// The drain timeout the command exchange sets before each try.
constexpr int kDrainTimeoutMs = 20;
// The offset of the payload in a command frame (for masking it in the log).
constexpr size_t kCommandPayloadOffset = 9;

Verdict judgeCommand(const uint8_t* answer, int n, uint8_t command) {
    return judgeCommandAnswer(answer, n, command);
}
Verdict judgeLed(const uint8_t* answer, int n, uint8_t /*command*/) {
    return judgeLedAnswer(answer, n);
}
Verdict judgeDelete(const uint8_t* answer, int n, uint8_t /*command*/) {
    return judgeDeleteAnswer(answer, n);
}

// Low 32 bits of an object's address: the device's identity in log lines.
unsigned int objectId(const void* object) {
    return static_cast<unsigned int>(reinterpret_cast<uintptr_t>(object));
}

// "[%05u] [name-id] " -- the common head of the exchange log lines.
std::string logHead(unsigned long session, const char* tunnelName, unsigned int id) {
    char head[128];
    snprintf(head, sizeof(head), "[%05lu] [%s-%u] ", session, tunnelName, id);
    return head;
}

// Hex text of a command frame for the log.  The payload of the password
// command is a secret and shows as '*' characters.
std::string frameLogText(const uint8_t* frame, int length, uint8_t command, int payloadLength) {
    std::string text = CAppProtocol::bin2hex(frame, length);
    if (command == cmd::kWriteDevicePwd && payloadLength > 0) {
        const size_t digits = static_cast<size_t>(payloadLength) * 2;
        text.replace(kCommandPayloadOffset * 2, digits, digits, '*');
    }
    return text;
}

// Sends of earlier exchanges that may still be answered.  The answers carry
// no sequence number: after an exchange that sent more frames than it got
// answers back, the missing answer can still arrive late.  Until the window
// of the exchange's last send has passed -- twice the longest wait of its try
// -- the next exchange on that device discards what arrives, then sends.
//
// Kept outside the device objects (whose layout is part of the binary
// interface), keyed by the object; created on first use and never destroyed,
// so that a call still running at process exit finds it.
class LateAnswerBook {
public:
    void expect(const IVok* device, Clock::TimePoint until) {
        MutexLock lock(m_mutex);
        Clock::TimePoint& slot = m_until[device];
        if (until > slot)
            slot = until;
    }
    // The end of the window still open for `device`, removed from the book;
    // false when none is.
    bool take(const IVok* device, Clock::TimePoint& until) {
        MutexLock lock(m_mutex);
        auto it = m_until.find(device);
        if (it == m_until.end())
            return false;
        until = it->second;
        m_until.erase(it);
        return true;
    }
    void forget(const IVok* device) {
        MutexLock lock(m_mutex);
        m_until.erase(device);
    }

private:
    Mutex m_mutex;
    std::unordered_map<const IVok*, Clock::TimePoint> m_until QZT_GUARDED_BY(m_mutex);
};

LateAnswerBook& lateAnswers() {
    static LateAnswerBook* book = new LateAnswerBook;  // intentionally kept to the end
    return *book;
}

// Waits out the window of late answers left by the device's last exchange,
// then discards whatever arrived meanwhile.
void settleLateAnswers(const IVok* device, IDataTunnel* tunnel) {
    Clock::TimePoint until;
    if (!lateAnswers().take(device, until))
        return;
    Clock& c = clock();
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - c.now()).count();
    if (left > 0)
        c.sleepMs(static_cast<unsigned long>(left));
    tunnel->resetRecvBuffer();
}

std::string payloadRefusal(const std::string& payloadHex, int maxBytes) {
    if (payloadHex.size() % 2 != 0)
        return "payload refused before sending: odd number of hex digits";
    return "payload refused before sending: more than " + std::to_string(maxBytes) + " bytes";
}

std::string triesText(int tries) {
    return std::to_string(tries) + (tries == 1 ? " try" : " tries");
}

std::string statusText(int status) {
    char text[4];
    snprintf(text, sizeof(text), "%02X", status & 0xFF);
    return text;
}

Outcome decisiveOutcome(const Verdict& v, const std::string& peer, uint8_t command) {
    Outcome o;
    o.kind = v.kind;
    o.status = v.status;
    o.answerKind = v.answerKind;
    switch (v.kind) {
        case OutcomeKind::Success:
            o.message = "success";
            break;
        case OutcomeKind::Data:
            o.message = "answered with data";
            break;
        case OutcomeKind::MappedStatus:
        case OutcomeKind::Refused:
            o.message = v.status >= 0 ? "refused by the device: status " + statusText(v.status)
                                      : std::string("refused by the device");
            break;
        default:
            o.message =
                "unusable answer from " + peer + ": " + faultText(v.fault, v.answerKind, command);
            break;
    }
    return o;
}

}  // namespace

// The profile table: one row per exchange, one column per rule.
//
// The deletion frame goes out once per call (max sends 1): a controller whose
// confirmation was lost has already deleted its oldest record, and a second
// frame would delete the next one, which nobody has read.  "9" from a
// deletion therefore means the outcome is unknown.
// clang-format off
//                                         layout                frame buffer             receive buffer (answer bound)
//                                                               drain each try, pause, reads, failed send ends, max sends
//                                                               delimiters                             log    judge
const ExchangeProfile kCommandProfile = {"command", FrameLayout::Command, kCommandFrameBufferSize, kMaxCommandAnswerLength,
                                                                 true,  0,    1,    false,            0,
                                                                 kAnswerStart,       kAnswerEnd,        true,  judgeCommand};
const ExchangeProfile kLedProfile     = {"led",     FrameLayout::Led,     kLedFrameBufferSize,     kMaxLedAnswerLength,
                                                                 false, 40,   2,    true,             0,
                                                                 kLedAnswerStart,    kLedAnswerEnd,     false, judgeLed};
const ExchangeProfile kDeleteProfile  = {"delete",  FrameLayout::Command, kDeleteBufferSize,       kMaxDeleteAnswerLength,
                                                                 false, 0,    2,    true,             1,
                                                                 kDeleteAnswerStart, kDeleteAnswerEnd,  false, judgeDelete};
// clang-format on

std::string peerName(const char* tunnelName) {
    std::string name(tunnelName);
    const size_t colon = name.rfind(':');
    if (colon == std::string::npos)
        return name;
    char* end = nullptr;
    const long port = strtol(name.c_str() + colon + 1, &end, 10);
    if (end == name.c_str() + colon + 1 || *end != '\0')
        return name;
    return name.substr(0, colon + 1) + std::to_string(port & 0xFFFF);
}

void forgetDevice(const IVok* device) {
    lateAnswers().forget(device);
}

std::string runExchange(IVok& device, const ExchangeProfile& profile, uint8_t command,
                        const std::string& payloadHex, int timeoutMs) {
    std::lock_guard<std::mutex> lock(device.m_mutex);
    IDataTunnel* tunnel = device.m_dataTunnel;
    if (tunnel == nullptr) {
        Outcome o;
        o.kind = OutcomeKind::SendFailed;
        o.message = "device has no tunnel";
        recordOutcome(o);
        return kFailResult;
    }
    const std::string peer = peerName(tunnel->m_tunnelName);

    // The frame, built once for every try.
    CAppProtocol& codec = device.m_appProtocol;
    codec.setCommand(command);
    const int overhead =
        profile.layout == FrameLayout::Led ? kLedFrameOverhead : kCommandFrameOverhead;
    const int maxPayload =
        std::min(CAppProtocol::kMaxDataLength, profile.frameBufferSize - overhead);
    if (profile.layout == FrameLayout::Led)
        codec.setAddress(device.m_addrNo);
    // A payload the codec refuses must not go out as the previous command's
    // data under the new command code.
    if (!codec.setData(payloadHex) || codec.dataLength > maxPayload) {
        recordArgumentRefused(payloadRefusal(payloadHex, maxPayload));
        return kFailResult;
    }
    // The codec's frame builders run the pure encoders on its fields.
    uint8_t sendbuffer[kCommandFrameBufferSize];
    int sendlength = 0;
    if (profile.layout == FrameLayout::Led)
        codec.getBytesLed(sendbuffer, &sendlength);
    else
        codec.getBytes2(sendbuffer, &sendlength);

    const bool logging = profile.logged && Utility::isWriteLog;
    const unsigned int id = objectId(&device);
    std::string sendText;
    if (logging)
        sendText = frameLogText(sendbuffer, sendlength, command, codec.dataLength);

    settleLateAnswers(&device, tunnel);

    int tries = device.m_tryCount;
    if (profile.maxSends > 0 && tries > profile.maxSends)
        tries = profile.maxSends;
    Clock& c = clock();
    const int tryWaitMs = profile.readsPerTry * (timeoutMs + kPollStepMs);
    uint8_t recvbuffer[kMaxCommandAnswerLength];
    std::string result = kFailResult;
    bool decided = false;
    int answered = 0;  // tries in which anything came back
    Clock::TimePoint lastSend;
    int attempts = 0;
    int delivered = 0;
    Verdict lastDropped;  // the last answer dropped, if any came
    bool anyDropped = false;
    bool sendFailedLast = false;
    for (int left = tries; --left >= 0;) {
        ++attempts;
        // One session number per try ties its send and receive lines.
        const unsigned long session = profile.logged ? Utility::getSession() : 0;
        std::string head;
        if (logging) {
            head = logHead(session, tunnel->m_tunnelName, id);
            Utility::writeLog(head + "[send]:" + sendText);
        }
        if (profile.pauseBeforeSendMs > 0)
            c.sleepMs(static_cast<unsigned long>(profile.pauseBeforeSendMs));
        // Before a retry too: what is left of the last try (a trailing
        // datagram, a glued tail, a stranger's datagram) must not be read as
        // this try's answer.  The late answer to the last try can still
        // come after this point; it answers the same command.
        if (profile.drainBeforeEachTry) {
            tunnel->setTimeOut(kDrainTimeoutMs);
            tunnel->resetRecvBuffer();
        }
        if (tunnel->send(sendbuffer, sendlength) != 1) {
            sendFailedLast = true;
            if (profile.failedSendEnds)
                break;
            continue;
        }
        sendFailedLast = false;
        ++delivered;
        lastSend = c.now();
        tunnel->setTimeOut(timeoutMs);
        tunnel->setTx2(profile.answerStart, profile.answerEnd);
        int recvlength = 0;
        for (int read = 0; read < profile.readsPerTry && recvlength <= 0; ++read)
            recvlength = tunnel->recv(recvbuffer, profile.recvBufferSize);
        if (recvlength > profile.recvBufferSize)
            recvlength = profile.recvBufferSize;

        if (recvlength > 0)
            ++answered;
        const Verdict v = profile.judge(recvbuffer, recvlength, command);
        if (logging) {
            if (v.fault == AnswerFault::Empty || v.fault == AnswerFault::TooShort ||
                v.fault == AnswerFault::TooLong) {
                char tail[64];
                snprintf(tail, sizeof(tail), "[recv]:%u bytes,no valid data received",
                         static_cast<unsigned int>(recvlength));
                Utility::writeLog(head + tail);
            } else {
                Utility::writeLog(head + "[recv]:" + CAppProtocol::bin2hex(recvbuffer, recvlength));
            }
        }
        if (v.decisive) {
            Outcome o = decisiveOutcome(v, peer, command);
            o.tries = attempts;
            recordOutcome(o);
            result = resultText(v, recvbuffer);
            decided = true;
            break;
        }
        if (v.fault != AnswerFault::Empty) {
            lastDropped = v;
            anyDropped = true;
        }
    }
    // More frames went out than answers came back: one of them may still be
    // answered (the answer taken may even have been the late answer to an
    // earlier send).  An unusable answer still answered its send.
    if (delivered > answered) {
        lateAnswers().expect(&device, lastSend + std::chrono::milliseconds(2 * tryWaitMs));
    }
    if (decided)
        return result;

    Outcome o;
    o.tries = attempts;
    if (anyDropped) {
        o.kind = OutcomeKind::BadAnswer;
        o.answerKind = lastDropped.answerKind;
        o.message = "unusable answer from " + peer + " after " + triesText(attempts) + ": " +
                    faultText(lastDropped.fault, lastDropped.answerKind, command);
    } else if ((delivered == 0 && attempts > 0) || (sendFailedLast && profile.failedSendEnds)) {
        o.kind = OutcomeKind::SendFailed;
        o.message = "send to " + peer + " failed";
    } else {
        o.kind = OutcomeKind::NoAnswer;
        o.message = "no answer from " + peer + " after " + triesText(attempts);
    }
    recordOutcome(o);
    return kFailResult;
}

}  // namespace qzt::internal
