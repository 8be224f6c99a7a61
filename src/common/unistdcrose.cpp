/*
 * Blocks the calling thread for the given milliseconds; a signal does not cut the wait short.
 */
#include <qztsdk/unistdcrose.h>

#include <cerrno>
#include <ctime>

void mili_sleep(unsigned long dwMilliseconds) {
    timespec left;
    left.tv_sec = static_cast<time_t>(dwMilliseconds / 1000);
    left.tv_nsec = static_cast<long>(dwMilliseconds % 1000) * 1000000L;
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}
