// The raw pass-through pub_sendData over arbitrary texts and answers: a text
// shorter than 4 characters or of odd length gives "9" and sends nothing;
// otherwise characters 2-3 are the command code, the rest the payload, the
// machine number never reaches the wire, and the result is the exchange's.
//
// Input: flags, text length (2 bytes) and text, then the answers.
#include "support/scripted_device.h"

using namespace qzt_fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader in(data, size);
    const uint8_t flags = in.u8();
    const Bytes raw = in.take(in.u16() % 2200);
    const std::string text(raw.begin(), raw.end());
    const int tries = triesOf(flags);
    const std::vector<bool> sendFails = sendFailsOf(flags);
    std::deque<Bytes> answers = readAnswers(in, 4, 2100);

    ScriptedDevice device(tries, sendFails, answers);
    CVokUdpObj& vok = device.vok;
    const ScriptTunnel* tunnel = device.tunnel;

    const std::string result = vok.pub_sendData(text.c_str());
    const std::string cText(text.c_str());
    Bytes payload;
    if (cText.size() < 4 || cText.size() % 2 != 0 || !payloadOf(cText.substr(4), payload)) {
        FUZZ_CHECK(result == "9", result);
        FUZZ_CHECK(tunnel->sent.empty(), "sent a refused text");
        return 0;
    }
    const uint8_t command = pairValue(cText[2], cText[3]);
    ExchangeOutcome want = modelExchange(command, tries, sendFails, answers);
    FUZZ_CHECK(result == want.result, "result '" + result + "', expected '" + want.result + "'");
    FUZZ_CHECK(tunnel->sent.size() == want.sends, std::to_string(tunnel->sent.size()));
    const Bytes frame = commandFrame(command, payload);
    for (const Bytes& f : tunnel->sent)
        FUZZ_CHECK(f == frame, hexOf(f) + " != " + hexOf(frame));
    checkDrainBeforeEachTry(*tunnel, 400);
    return 0;
}
