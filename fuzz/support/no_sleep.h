// Counters of the sleeps asked for through mili_sleep (see no_sleep.cpp).
#ifndef QZT_FUZZ_NO_SLEEP_H
#define QZT_FUZZ_NO_SLEEP_H

namespace qzt_fuzz {
extern unsigned long g_sleepCalls;
extern unsigned long g_sleepTotalMs;
}  // namespace qzt_fuzz

#endif  // QZT_FUZZ_NO_SLEEP_H
