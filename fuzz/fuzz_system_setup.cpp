// The system setup decoder over arbitrary answers, and the setup write over
// every argument pair: the 28-character setup text is built from exactly 48
// result characters, "9" for every other result; a write sends item + 1 and
// the value byte, or refuses with "5" without sending.
//
// Input: flags, param, value, then the answers (2-byte length, bytes).
#include "support/scripted_device.h"

using namespace qzt_fuzz;

namespace {

std::string decodeSetup(const std::string& r) {
    if (r.size() != 48)
        return "9";
    std::string s;
    for (int k = 0; k < 24; ++k) {
        if (k >= 12 && k <= 15) {
            s += r.substr(2 * k, 2);
        } else {
            s += r.compare(2 * k, 2, "A5") == 0 ? '0' : '1';
        }
    }
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader in(data, size);
    const uint8_t flags = in.u8();
    const uint8_t param = in.u8();
    const uint8_t value = in.u8();
    const int tries = triesOf(flags);
    const std::vector<bool> sendFails = sendFailsOf(flags);
    std::deque<Bytes> answers = readAnswers(in, 4, 2100);

    ScriptedDevice device(tries, sendFails, answers);
    CVokUdpObj& vok = device.vok;
    const ScriptTunnel* tunnel = device.tunnel;

    if ((flags & 0x80) == 0) {
        const std::string setup = vok.park_readSystemSetup();
        ExchangeOutcome r = modelExchange(0x12, tries, sendFails, answers);
        const std::string want = decodeSetup(r.result);
        FUZZ_CHECK(setup == want,
                   "setup '" + setup + "', expected '" + want + "' from '" + r.result + "'");
        FUZZ_CHECK(setup == "9" || setup.size() == 28, setup);
        FUZZ_CHECK(tunnel->sent.size() == r.sends, "sends");
        for (const Bytes& f : tunnel->sent)
            FUZZ_CHECK(f == commandFrame(0x12, {0xBB, 0xCC}), hexOf(f));
    } else {
        const std::string result = vok.park_writeSystemSetup(param, value);
        const bool byteItem = param >= 12 && param <= 15;
        if (param > 23 || (!byteItem && value > 1)) {
            FUZZ_CHECK(result == "5" && tunnel->sent.empty(), result);
        } else {
            const uint8_t v = byteItem ? value : value == 0 ? 0xA5 : 0x5A;
            ExchangeOutcome r = modelExchange(0x12, tries, sendFails, answers);
            FUZZ_CHECK(result == r.result, result + " != " + r.result);
            FUZZ_CHECK(tunnel->sent.size() == r.sends, "sends");
            const Bytes frame = commandFrame(0x12, {static_cast<uint8_t>(param + 1), v});
            for (const Bytes& f : tunnel->sent)
                FUZZ_CHECK(f == frame, hexOf(f));
        }
    }
    return 0;
}
