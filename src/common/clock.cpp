#include "clock.h"

#include <atomic>
#include <cerrno>
#include <ctime>

namespace qzt::internal {

namespace {

class PlatformClock : public Clock {
public:
    void sleepMs(unsigned long ms) override { sleepOnPlatformTimer(ms); }
    TimePoint now() override { return std::chrono::steady_clock::now(); }
};

PlatformClock g_platformClock;
std::atomic<Clock*> g_clock{&g_platformClock};

}  // namespace

Clock& clock() {
    return *g_clock.load(std::memory_order_acquire);
}

void setClock(Clock* replacement) {
    g_clock.store(replacement != nullptr ? replacement : &g_platformClock,
                  std::memory_order_release);
}

void sleepOnPlatformTimer(unsigned long ms) {
    timespec left;
    left.tv_sec = static_cast<time_t>(ms / 1000);
    left.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

}  // namespace qzt::internal
