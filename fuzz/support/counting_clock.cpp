// Every fuzz target runs on this clock, installed before the first input: it
// counts the sleeps asked for instead of sleeping and moves its time on by
// them, so that the LED exchange (40 ms before every send) runs at full speed
// and its pauses can be checked.
#include "support/counting_clock.h"

#include "clock.h"

namespace qzt_fuzz {

unsigned long g_sleepCalls = 0;
unsigned long g_sleepTotalMs = 0;

namespace {

class CountingClock : public qzt::internal::Clock {
public:
    void sleepMs(unsigned long ms) override {
        ++g_sleepCalls;
        g_sleepTotalMs += ms;
        m_now += std::chrono::milliseconds(ms);
    }
    TimePoint now() override { return m_now; }

private:
    TimePoint m_now{};
};

CountingClock g_clock;

struct Install {
    Install() { qzt::internal::setClock(&g_clock); }
} g_install;

}  // namespace
}  // namespace qzt_fuzz
