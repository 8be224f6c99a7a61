// The clock of the fuzz builds (see counting_clock.cpp): counts the sleeps
// asked for instead of sleeping.
#ifndef QZT_FUZZ_COUNTING_CLOCK_H
#define QZT_FUZZ_COUNTING_CLOCK_H

namespace qzt_fuzz {
extern unsigned long g_sleepCalls;
extern unsigned long g_sleepTotalMs;
}  // namespace qzt_fuzz

#endif  // QZT_FUZZ_COUNTING_CLOCK_H
