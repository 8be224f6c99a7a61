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

// Made on first use and never destroyed: a global object with a virtual
// destructor would be destroyed at exit under a call still sleeping on it.
Clock* platformClock() {
    static Clock* const platform = new PlatformClock();
    return platform;
}

std::atomic<Clock*> g_clock{nullptr};  // null: the platform clock

}  // namespace

Clock& clock() {
    Clock* c = g_clock.load(std::memory_order_acquire);
    return c != nullptr ? *c : *platformClock();
}

void setClock(Clock* replacement) {
    g_clock.store(replacement, std::memory_order_release);
}

void sleepOnPlatformTimer(unsigned long ms) {
    timespec left;
    left.tv_sec = static_cast<time_t>(ms / 1000);
    left.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

}  // namespace qzt::internal
