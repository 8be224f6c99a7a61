// The sign-in throttle: failures counted per key ("user:NAME",
// "address:ADDR") in a sliding window; enough of them lock the key.
//
// Thread-safety: every call may come from any thread.
#ifndef QZT_TOOLS_QZTD_ACCOUNTS_THROTTLE_H
#define QZT_TOOLS_QZTD_ACCOUNTS_THROTTLE_H

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <string>

namespace qztacc {

class SignInThrottle {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr int kFailures = 5;  // within kWindow lock the key
    static constexpr std::chrono::seconds kWindow{60};
    static constexpr std::chrono::seconds kLock{60};

    // Seconds until the key may try again (rounded up); 0 when it may now.
    int retryAfter(const std::string& key, Clock::time_point now);
    // Counts a failure; returns the failures within the window, the new
    // one included.
    int failed(const std::string& key, Clock::time_point now);
    // A success forgets the key's failures.
    void succeeded(const std::string& key);

private:
    struct Entry {
        std::deque<Clock::time_point> failures;
        Clock::time_point lockedUntil{};
    };
    void prune(Clock::time_point now);

    std::mutex m_mutex;
    std::map<std::string, Entry> m_entries;
};

}  // namespace qztacc

#endif  // QZT_TOOLS_QZTD_ACCOUNTS_THROTTLE_H
