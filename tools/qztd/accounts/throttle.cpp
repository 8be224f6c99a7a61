/*
 * Keeps recent failure times and a lock end for each key, all under one mutex. failed() adds to
 * the window and sets the lock, retryAfter() reads the lock, and succeeded() drops both. Nothing
 * here blocks an attempt: the caller has to ask retryAfter() first and report the outcome.
 */
#include "throttle.h"

namespace qztacc {

namespace {
// Beyond this many keys the ones without a recent failure are dropped, so a
// flood of made-up names cannot fill the memory.
constexpr size_t kMaxKeys = 10000;
}  // namespace

constexpr std::chrono::seconds SignInThrottle::kWindow;
constexpr std::chrono::seconds SignInThrottle::kLock;

int SignInThrottle::retryAfter(const std::string& key, Clock::time_point now) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_entries.find(key);
    if (it == m_entries.end() || it->second.lockedUntil <= now) {
        return 0;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(it->second.lockedUntil - now);
    // Rounds up: 1 ms left gives 1 second, 1001 ms gives 2.
    return static_cast<int>((left.count() + 999) / 1000);
}

int SignInThrottle::failed(const std::string& key, Clock::time_point now) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_entries.size() >= kMaxKeys) {
        prune(now);
    }
    Entry& e = m_entries[key];
    // Times are appended as they come, so the oldest is in front; one exactly kWindow old no
    // longer counts.
    while (!e.failures.empty() && now - e.failures.front() >= kWindow) {
        e.failures.pop_front();
    }
    e.failures.push_back(now);
    const int count = static_cast<int>(e.failures.size());
    if (count >= kFailures) {
        // A further failure at or above the limit moves the lock's end forward again.
        e.lockedUntil = now + kLock;
    }
    return count;
}

void SignInThrottle::succeeded(const std::string& key) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_entries.erase(key);
}

void SignInThrottle::prune(Clock::time_point now) {
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        const Entry& e = it->second;
        const bool recent = !e.failures.empty() && now - e.failures.back() < kWindow;
        if (!recent && e.lockedUntil <= now) {
            it = m_entries.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace qztacc
