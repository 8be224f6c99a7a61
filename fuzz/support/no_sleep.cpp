// The fuzz builds link this in place of the library's mili_sleep: it counts
// the sleeps asked for instead of sleeping, so that the LED exchange (40 ms
// before every send) runs at full speed and its pauses can be checked.
#include "support/no_sleep.h"

#include <qztsdk/unistdcrose.h>

namespace qzt_fuzz {
unsigned long g_sleepCalls = 0;
unsigned long g_sleepTotalMs = 0;
}  // namespace qzt_fuzz

void mili_sleep(unsigned long dwMilliseconds) {
    ++qzt_fuzz::g_sleepCalls;
    qzt_fuzz::g_sleepTotalMs += dwMilliseconds;
}
