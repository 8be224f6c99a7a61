#include <qztsdk/unistdcrose.h>

#include "clock.h"

// The exported sleep always sleeps on the platform's timer; the library's own
// pauses go through qzt::internal::clock().
void mili_sleep(unsigned long dwMilliseconds) {
    qzt::internal::sleepOnPlatformTimer(dwMilliseconds);
}
