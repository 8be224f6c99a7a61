// The device under test of the exchange targets: a device object at
// 127.0.0.1:9000 whose tunnel is a ScriptTunnel, with the tries and the
// failing sends that the input's first byte picks.
#ifndef QZT_FUZZ_SCRIPTED_DEVICE_H
#define QZT_FUZZ_SCRIPTED_DEVICE_H

#include <qztsdk/VokUdpObj.h>

#include "support/fuzz_support.h"

namespace qzt_fuzz {

// The tries of flag bits 0-1: 2, 1, 0 or 3.
inline int triesOf(uint8_t flags) {
    static const int kTries[] = {2, 1, 0, 3};
    return kTries[flags & 3];
}

// The sends that fail by flag bits 2-4: the first, second and third.
inline std::vector<bool> sendFailsOf(uint8_t flags) {
    return {(flags & 4) != 0, (flags & 8) != 0, (flags & 16) != 0};
}

// A device object that owns a scripted tunnel handed `answers` and
// `sendFails`, trying `tries` times.  `tunnel` stays readable for the checks.
struct ScriptedDevice {
    ScriptedDevice(int tries, const std::vector<bool>& sendFails, const std::deque<Bytes>& answers)
        : vok(ip, 9000), tunnel(new ScriptTunnel) {
        tunnel->answers = answers;
        tunnel->sendFails = sendFails;
        vok.setDataTunnel(tunnel);  // vok deletes it
        vok.m_tryCount = tries;
    }

    char ip[10] = "127.0.0.1";
    CVokUdpObj vok;
    ScriptTunnel* tunnel;
};

}  // namespace qzt_fuzz

#endif  // QZT_FUZZ_SCRIPTED_DEVICE_H
