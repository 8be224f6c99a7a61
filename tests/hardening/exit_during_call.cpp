// A host that leaves while the SDK is busy: two devices open, threads in
// calls and lookups, an exit handler that closes one device, and exit()
// from the main thread while all of that runs.  Exits 0 unless the library
// fails (a sanitizer report, a crash).
#include <qztsdk/VokDll.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "support/test_util.h"
#include "support/udp_peer.h"

namespace {

QZT_SDK_HANDLE g_closedAtExit = INVALID_QZTSDK_HANDLE;

void closeAtExit() {
    QZT_Park_CloseDevice(g_closedAtExit);
}

}  // namespace

int main() {
    // Never destroyed: exit() leaves main's frame as it is.
    auto* controller = new qzt_test::UdpPeer();
    controller->answerAlways(qzt_test::hexBytes("AC 02 88 00 00 CA"));
    const short port = static_cast<short>(controller->port());
    g_closedAtExit = QZT_Park_OpenDevice_TCP("127.0.0.1", port);
    const QZT_SDK_HANDLE kept = QZT_Park_OpenDevice_TCP("127.0.0.1", port);
    if (g_closedAtExit == INVALID_QZTSDK_HANDLE || kept == INVALID_QZTSDK_HANDLE) {
        fprintf(stderr, "exit_during_call: cannot open the devices\n");
        return 2;
    }
    atexit(closeAtExit);

    // Calls that exchange with the controller, and lookups that only walk the
    // registry, as fast as they go, on their own threads until the process
    // ends.
    for (int i = 0; i < 2; ++i) {
        std::thread([kept] {
            char buffer[64];
            for (;;)
                QZT_Park_ReadTime(kept, buffer, sizeof(buffer));
        }).detach();
        std::thread([kept] {
            for (;;) {
                GetParkVok(kept);
                QZT_Park_CloseDevice(kept + 8);
                QZT_Park_GetRecordCount(kept + 16);
            }
        }).detach();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    exit(0);
}
