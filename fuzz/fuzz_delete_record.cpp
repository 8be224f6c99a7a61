// The record-deletion exchange over arbitrary answers: only bytes 1 and 2 of
// the first answer decide ("0" for 02 88, "9" for anything else, no retry),
// the frame is sent once at most, a silent send gets a second receive, a
// failed send ends the call.
//
// Input: flags, then the answers (2-byte length, bytes; an empty one is a
// receive that got nothing).
#include "support/scripted_device.h"

using namespace qzt_fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader in(data, size);
    const uint8_t flags = in.u8();
    const int tries = triesOf(flags);
    const std::vector<bool> sendFails = sendFailsOf(flags);
    std::deque<Bytes> answers = readAnswers(in, 8, 300);

    ScriptedDevice device(tries, sendFails, answers);
    CVokUdpObj& vok = device.vok;
    const ScriptTunnel* tunnel = device.tunnel;

    const std::string result = vok.park_deleteRecord();

    // The frame goes out once per call at most (a second frame would delete
    // a second record); its try has two waits.
    std::string want = "9";
    size_t sends = 0;
    if (tries > 0 && !sendFails[sends++]) {
        Bytes a = takeAnswer(answers, 128);
        if (a.empty())
            a = takeAnswer(answers, 128);
        if (a.size() >= 3 && a[1] == 0x02 && a[2] == 0x88)
            want = "0";
    }
    FUZZ_CHECK(result == want, "result '" + result + "', expected '" + want + "'");
    FUZZ_CHECK((qzt::lastOutcome().kind == qzt::OutcomeKind::Success) == (want == "0"),
               qzt::lastOutcome().message);
    FUZZ_CHECK(tunnel->sent.size() == sends, std::to_string(tunnel->sent.size()));
    const Bytes frame = {0xA5, 0x51, 0x51, 0x10, 0x10, 0x22, 0x22, 0x00, 0x00, 0x00, 0x00, 0x5A};
    for (const Bytes& f : tunnel->sent)
        FUZZ_CHECK(f == frame, hexOf(f));
    for (int s : tunnel->recvSizes)
        FUZZ_CHECK(s == 128, std::to_string(s));
    for (int t : tunnel->timeouts)
        FUZZ_CHECK(t == 200, std::to_string(t));
    if (!tunnel->recvSizes.empty())
        FUZZ_CHECK(tunnel->m_stx2 == 0x55 && tunnel->m_etx2 == 0xAA, "delimiters");
    FUZZ_CHECK(tunnel->resets == 0, "the deletion drains nothing");
    return 0;
}
