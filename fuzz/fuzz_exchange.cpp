// The command exchange of a device object, fed arbitrary answers through a
// scripted tunnel, compared try by try with the answer rules: start and end
// byte, glued frames, answer kinds, status mapping, tries, failed sends and
// refused payloads.  Also runs the operations that interpret the exchange's
// result (identity number, fee query, record read), and the log lines.
//
// Input: flags, flags2, command, payload length (2 bytes) and bytes, then the
// answers (2-byte length, bytes).
#include <qztsdk/Utility.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "support/scripted_device.h"

using namespace qzt_fuzz;

namespace {

int leadingDecimal(const std::string& text) {
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            break;
        value = value * 10 + (c - '0');
    }
    return value;
}

// Checks one exchange's calls on the tunnel from `firstSend` on.
void checkExchangeCalls(const ScriptTunnel& t, size_t firstSend, size_t sends, const Bytes& frame) {
    FUZZ_CHECK(t.sent.size() == firstSend + sends, "sent " +
                                                       std::to_string(t.sent.size() - firstSend) +
                                                       ", expected " + std::to_string(sends));
    for (size_t i = firstSend; i < t.sent.size(); ++i) {
        FUZZ_CHECK(t.sent[i] == frame, "frame " + hexOf(t.sent[i]) + " != " + hexOf(frame));
    }
    for (int size : t.recvSizes)
        FUZZ_CHECK(size == 2048, std::to_string(size));
}

}  // namespace

std::string g_logDir;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The log, when a case switches it on, goes to a private folder that is
    // emptied now and then and removed at exit.
    char dir[] = "/tmp/qzt-fuzz-exchange-XXXXXX";
    if (mkdtemp(dir) == nullptr || chdir(dir) != 0)
        abort();
    g_logDir = dir;
    atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(g_logDir, ec);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader in(data, size);
    const uint8_t flags = in.u8();
    const uint8_t flags2 = in.u8();
    const uint8_t command = in.u8();
    const int tries = triesOf(flags);
    std::vector<bool> sendFails = sendFailsOf(flags);
    sendFails.resize(6, false);  // the sends of a second exchange go through
    const bool rawText = (flags & 32) != 0;
    const int op = flags >> 6;
    Bytes payloadBytes = in.take(in.u16() % 1100);
    const std::string text =
        rawText ? std::string(payloadBytes.begin(), payloadBytes.end()) : hexOf(payloadBytes);
    std::deque<Bytes> answers = readAnswers(in, 6, 2100);

    Utility::isWriteLog = (flags2 & 1) != 0;
    static unsigned logged = 0;
    if (Utility::isWriteLog && ++logged % 512 == 0) {
        std::error_code ec;
        std::filesystem::remove_all("qztsdklogs", ec);
    }
    ScriptedDevice device(tries, sendFails, answers);
    CVokUdpObj& vok = device.vok;
    const ScriptTunnel* tunnel = device.tunnel;

    std::deque<Bytes> script = answers;
    switch (op) {
        case 0: {  // the exchange itself
            const std::string result = vok.executeCommand(command, text, 400);
            Bytes payload;
            if (!payloadOf(text, payload)) {
                FUZZ_CHECK(result == "9", result);
                FUZZ_CHECK(tunnel->sent.empty() && tunnel->resets == 0, "refused payload was sent");
                FUZZ_CHECK(qzt::lastOutcome().kind == qzt::OutcomeKind::ArgumentRefused,
                           qzt::lastOutcome().message);
                break;
            }
            ExchangeOutcome want = modelExchange(command, tries, sendFails, script);
            FUZZ_CHECK(result == want.result,
                       "result '" + result + "', expected '" + want.result + "'");
            checkExchangeCalls(*tunnel, 0, want.sends, commandFrame(command, payload));
            // The reason channel agrees with the result.
            const qzt::Outcome why = qzt::lastOutcome();
            FUZZ_CHECK(why.kind == want.kind, std::string(qzt::outcomeKindName(why.kind)) +
                                                  " != " + qzt::outcomeKindName(want.kind));
            FUZZ_CHECK(why.tries == static_cast<int>(want.sends), std::to_string(why.tries));
            FUZZ_CHECK(!why.message.empty(), "empty outcome message");
            checkDrainBeforeEachTry(*tunnel, 400);
            if (tunnel->recvSizes.size() > 0)
                FUZZ_CHECK(tunnel->m_stx2 == 0xAC && tunnel->m_etx2 == 0xCA, "answer delimiters");
            break;
        }
        case 1: {  // identity number: one or two exchanges
            const std::string result = vok.pub_readIdNo();
            ExchangeOutcome first = modelExchange(0x10, tries, sendFails, script);
            std::string want = first.result;
            size_t sends = first.sends;
            if (want.empty()) {
                want = "9";
            } else if (want.size() != 1 && want.size() != 12) {
                std::vector<bool> later(sendFails.begin() + static_cast<long>(first.sends),
                                        sendFails.end());
                ExchangeOutcome second = modelExchange(0x10, tries, later, script);
                want = second.result;
                sends += second.sends;
            }
            FUZZ_CHECK(result == want, "result '" + result + "', expected '" + want + "'");
            checkExchangeCalls(*tunnel, 0, sends, commandFrame(0x10, {}));
            break;
        }
        case 2: {  // fee query: the fee read from a 6- or 12-digit result
            const std::string cText(text.c_str());  // a C text ends at its first NUL
            const int fee = vok.park_calParkingFeeByAIC(cText.c_str());
            Bytes payload;
            int want = -1;
            if (payloadOf(cText, payload)) {
                ExchangeOutcome r = modelExchange(0x1A, tries, sendFails, script);
                if (r.result.size() == 6 || r.result.size() == 12)
                    want = leadingDecimal(r.result.substr(0, 6));
                checkExchangeCalls(*tunnel, 0, r.sends, commandFrame(0x1A, payload));
            } else {
                FUZZ_CHECK(tunnel->sent.empty(), "refused payload was sent");
            }
            FUZZ_CHECK(fee == want, std::to_string(fee) + " != " + std::to_string(want));
            break;
        }
        case 3: {  // record read: command 7, 500 ms
            const std::string result = vok.park_readRecord();
            ExchangeOutcome want = modelExchange(0x07, tries, sendFails, script);
            FUZZ_CHECK(result == want.result,
                       "result '" + result + "', expected '" + want.result + "'");
            checkExchangeCalls(*tunnel, 0, want.sends, commandFrame(0x07, {}));
            checkDrainBeforeEachTry(*tunnel, 500);
            break;
        }
    }
    Utility::isWriteLog = false;
    return 0;
}
