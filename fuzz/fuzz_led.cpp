// The LED exchange over arbitrary payloads and answers: the LED frame on the
// wire, 40 ms before every send, a second receive when the first got
// nothing, "0" for byte 1 = FF, the bytes between the first and the last
// otherwise, "9" for silence, a one-byte answer, a failed send or a payload
// that does not fit the frame.  Also the board probe led_openDevice.
//
// Input: flags, station address, command, payload length (2 bytes) and
// bytes, then the answers (2-byte length, bytes).
#include "support/counting_clock.h"
#include "support/scripted_device.h"

using namespace qzt_fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader in(data, size);
    const uint8_t flags = in.u8();
    const uint8_t address = in.u8();
    uint8_t command = in.u8();
    const int tries = triesOf(flags);
    const std::vector<bool> sendFails = sendFailsOf(flags);
    const bool rawText = (flags & 32) != 0;
    const bool probe = (flags & 64) != 0;
    Bytes payloadBytes = in.take(in.u16() % 1100);
    std::string text =
        rawText ? std::string(payloadBytes.begin(), payloadBytes.end()) : hexOf(payloadBytes);
    std::deque<Bytes> answers = readAnswers(in, 8, 2100);

    ScriptedDevice device(tries, sendFails, answers);
    CVokUdpObj& vok = device.vok;
    const ScriptTunnel* tunnel = device.tunnel;
    vok.setAddrNo(address);

    const unsigned long sleepsBefore = g_sleepCalls, sleptBefore = g_sleepTotalMs;
    std::string result;
    int probed = -1;
    if (probe) {
        command = 0x31;
        text.clear();
        probed = vok.led_openDevice();
    } else {
        result = vok.executeCommandLed(command, text, 400);
    }

    std::string want = "9";
    size_t sends = 0;
    Bytes payload;
    if (payloadOf(text, payload) && payload.size() <= 1019) {
        for (int t = tries; --t >= 0;) {
            if (sendFails[sends++]) {
                want = "9";
                break;
            }
            Bytes a = takeAnswer(answers, 2048);
            if (a.empty())
                a = takeAnswer(answers, 2048);
            if (a.empty()) {
                want = "9";
                continue;
            }
            if (a.size() < 2) {
                want = "9";
            } else if (a[1] == 0xFF) {
                want = "0";
            } else {
                want = hexOf(a.data() + 1, a.size() - 2);
            }
            break;
        }
    }
    if (probe) {
        FUZZ_CHECK(probed == (want.size() > 1 ? 1 : 0), std::to_string(probed) + " for " + want);
    } else {
        FUZZ_CHECK(result == want, "result '" + result + "', expected '" + want + "'");
    }
    FUZZ_CHECK(tunnel->sent.size() == sends, std::to_string(tunnel->sent.size()));
    Bytes frame = {0x0A, address, address, command, command};
    frame.insert(frame.end(), payload.begin(), payload.end());
    for (const Bytes& f : tunnel->sent)
        FUZZ_CHECK(f == frame, hexOf(f));
    FUZZ_CHECK(g_sleepCalls - sleepsBefore == sends && g_sleepTotalMs - sleptBefore == 40 * sends,
               "40 ms before every send");
    for (int s : tunnel->recvSizes)
        FUZZ_CHECK(s == 2048, std::to_string(s));
    for (int t : tunnel->timeouts)
        FUZZ_CHECK(t == 400, std::to_string(t));
    if (!tunnel->recvSizes.empty())
        FUZZ_CHECK(tunnel->m_stx2 == 0x0B && tunnel->m_etx2 == 0xB0, "delimiters");
    FUZZ_CHECK(tunnel->resets == 0, "the LED exchange drains nothing");
    return 0;
}
