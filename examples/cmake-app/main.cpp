// Opens a parking controller, reads its clock and closes it.
//
//   readclock IP PORT
//
// Prints the clock as the controller sends it (hex text) and exits with 0, or
// prints what failed and exits with 1.
#include <qztsdk/VokDll.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

bool parsePort(const char* text, short* port) {
    char* end = nullptr;
    errno = 0;
    long value = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < 1 || value > 65535) {
        return false;
    }
    // The SDK takes the port as a 16-bit field; ports above 32767 wrap to
    // negative values and still reach the right port.
    *port = static_cast<short>(static_cast<unsigned short>(value));
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    short port = 0;
    if (argc != 3 || !parsePort(argv[2], &port)) {
        std::fprintf(stderr, "usage: %s IP PORT\n", argc > 0 ? argv[0] : "readclock");
        return 2;
    }

    QZT_SDK_HANDLE handle = QZT_Park_OpenDevice_TCP(argv[1], port);
    if (handle == INVALID_QZTSDK_HANDLE) {
        std::fprintf(stderr, "cannot open the controller at %s:%s\n", argv[1], argv[2]);
        return 1;
    }

    char clockText[64];
    int rc = QZT_Park_ReadTime(handle, clockText, static_cast<int>(sizeof clockText) - 1);
    clockText[sizeof clockText - 1] = '\0';  // the SDK terminates only shorter results
    QZT_Park_CloseDevice(handle);

    if (rc != 0) {
        std::fprintf(stderr, "reading the clock failed: code %d, result \"%s\"\n", rc, clockText);
        return 1;
    }
    std::printf("controller %s:%s clock %s\n", argv[1], argv[2], clockText);
    return 0;
}
