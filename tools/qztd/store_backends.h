// The two back ends behind makeStore().
#ifndef QZT_TOOLS_QZTD_STORE_BACKENDS_H
#define QZT_TOOLS_QZTD_STORE_BACKENDS_H

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

#include "store.h"

namespace qztd {

// The health bookkeeping of both back ends.  Health is about writing: after
// a failed commit the store counts as failing (even if reads work) until a
// commit succeeds again.  Thread-safe: the writer and the readers share it.
class StoreHealthBook {
public:
    // A store call that has not returned for this long makes the store
    // failing, whatever its last result was.
    static constexpr std::chrono::seconds kStuckAfter{5};

    StoreHealth snapshot() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        StoreHealth h = m_health;
        if (!m_calls.empty()) {
            const auto waited = std::chrono::steady_clock::now() - m_calls.begin()->second;
            if (waited >= kStuckAfter) {
                h.ok = false;
                h.error = "a store call has waited " +
                          std::to_string(
                              std::chrono::duration_cast<std::chrono::seconds>(waited).count()) +
                          " s for the server" + (h.error.empty() ? "" : "; last error: " + h.error);
            }
        }
        return h;
    }
    // A call to the server starts and ends (the token pairs them).
    uint64_t callStarted() {
        std::lock_guard<std::mutex> lock(m_mutex);
        const uint64_t token = ++m_nextCall;
        m_calls.emplace(token, std::chrono::steady_clock::now());
        return token;
    }
    void callEnded(uint64_t token) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.erase(token);
    }
    std::string lastError() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_health.error;
    }
    std::string location() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_health.location;
    }
    void describe(const std::string& backend, const std::string& location) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_health.backend = backend;
        m_health.location = location;
    }
    void setOk(bool ok) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_health.ok = ok;
    }

    // Records a failure; returns false for the caller to pass on.
    bool failed(const std::string& reason) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_health.ok = false;
        m_health.error = reason;
        ++m_health.failures;
        return false;
    }
    // A commit starts: the store fails until it is through.
    void commitStarting() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_writeFailing = true;
    }
    // A commit of `records` records went through.
    void committed(const std::string& collectedAt, int64_t records = 1) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_writeFailing = false;
        m_health.commits += records;
        m_health.lastCommitAt = collectedAt;
    }
    // An operation succeeded; returns true for the caller to pass on.
    bool succeeded() {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_writeFailing) {
            m_health.ok = true;
            m_health.error.clear();
        }
        return true;
    }

private:
    mutable std::mutex m_mutex;
    StoreHealth m_health;
    bool m_writeFailing = false;
    std::map<uint64_t, std::chrono::steady_clock::time_point> m_calls;  // oldest first
    uint64_t m_nextCall = 0;
};

// The zones table, the same in both back ends; created by every store's open.
constexpr const char* kZonesTable =
    "CREATE TABLE IF NOT EXISTS zones ("
    " name TEXT PRIMARY KEY,"
    " occupied BIGINT NOT NULL DEFAULT 0,"
    " updated_at TEXT NOT NULL DEFAULT '',"
    " reset_day TEXT);";

// A field whose values may pass 2^63-1 (an 8-byte `number`): its column is
// not a signed 64-bit integer in either back end.
inline bool isWideNumber(const FieldSpec& f) {
    return f.type == FieldSpec::Type::Number && f.length > 7;
}

// A stored number read back: the decimal digits of an unsigned 64-bit value.
inline FieldValue numberFromText(const std::string& text) {
    if (text.empty() || text.size() > 20 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return std::monostate{};
    }
    errno = 0;
    unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
    if (errno == ERANGE) {
        return std::monostate{};
    }
    return static_cast<uint64_t>(v);
}

std::unique_ptr<Store> makeSqliteStore(const std::string& path,
                                       const std::vector<FieldSpec>& layout);
std::unique_ptr<Store> makePostgresStore(const std::string& url,
                                         const std::vector<FieldSpec>& layout);

}  // namespace qztd

#endif  // QZT_TOOLS_QZTD_STORE_BACKENDS_H
