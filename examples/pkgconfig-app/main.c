/* Opens a parking controller, reads its clock and closes it, in C.
 *
 *   readclock IP PORT
 *
 * Prints the clock as the controller sends it (hex text) and exits with 0, or
 * prints what failed and exits with 1. */
#include <errno.h>
#include <qztsdk/VokDll.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
    char* end = NULL;
    long port;
    QZT_SDK_HANDLE handle;
    char clockText[64];
    int rc;

    if (argc != 3) {
        fprintf(stderr, "usage: %s IP PORT\n", argc > 0 ? argv[0] : "readclock");
        return 2;
    }
    errno = 0;
    port = strtol(argv[2], &end, 10);
    if (errno != 0 || end == argv[2] || *end != '\0' || port < 1 || port > 65535) {
        fprintf(stderr, "usage: %s IP PORT\n", argv[0]);
        return 2;
    }

    /* The port is a 16-bit field; ports above 32767 wrap to negative values
     * and still reach the right port. */
    handle = QZT_Park_OpenDevice_TCP(argv[1], (short)(unsigned short)port);
    if (handle == INVALID_QZTSDK_HANDLE) {
        fprintf(stderr, "cannot open the controller at %s:%s\n", argv[1], argv[2]);
        return 1;
    }

    rc = QZT_Park_ReadTime(handle, clockText, (int)sizeof clockText - 1);
    clockText[sizeof clockText - 1] = '\0'; /* the SDK terminates only shorter results */
    QZT_Park_CloseDevice(handle);

    if (rc != 0) {
        fprintf(stderr, "reading the clock failed: code %d, result \"%s\"\n", rc, clockText);
        return 1;
    }
    printf("controller %s:%s clock %s\n", argv[1], argv[2], clockText);
    return 0;
}
