// The library's time: every sleep and every reading of the clock in the
// device code goes through one Clock, so that tests and the fuzz targets can
// drive time without touching the platform's timer.
#ifndef QZTSDK_SRC_COMMON_CLOCK_H
#define QZTSDK_SRC_COMMON_CLOCK_H

#include <chrono>

namespace qzt::internal {

class Clock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    virtual ~Clock() = default;
    // Blocks the calling thread for `ms` milliseconds.
    virtual void sleepMs(unsigned long ms) = 0;
    // A monotonic time.
    virtual TimePoint now() = 0;
};

// The clock in use: the platform's timer unless setClock() installed
// another.  Thread-safe.
Clock& clock();

// Installs `replacement` (not owned; it must outlive its use), or the
// platform's timer again for null.  Meant for tests and fuzz targets, set
// while no exchange runs.
void setClock(Clock* replacement);

// The platform's sleep: nanosleep, resumed after a signal for the time that
// remains.
void sleepOnPlatformTimer(unsigned long ms);

}  // namespace qzt::internal

#endif  // QZTSDK_SRC_COMMON_CLOCK_H
