// The two back ends behind makeStore().
#ifndef QZT_TOOLS_QZTD_STORE_BACKENDS_H
#define QZT_TOOLS_QZTD_STORE_BACKENDS_H

#include "store.h"

namespace qztd {

// The health bookkeeping of both back ends.  Health is about writing: after
// a failed commit the store counts as failing (even if reads work) until a
// commit succeeds again.
class StoreHealthBook {
public:
    StoreHealth health;

    // Records a failure; returns false for the caller to pass on.
    bool failed(const std::string& reason) {
        health.ok = false;
        health.error = reason;
        ++health.failures;
        return false;
    }
    // A commit starts: the store fails until it is through.
    void commitStarting() { m_writeFailing = true; }
    void committed(const std::string& collectedAt) {
        m_writeFailing = false;
        ++health.commits;
        health.lastCommitAt = collectedAt;
    }
    // An operation succeeded; returns true for the caller to pass on.
    bool succeeded() {
        if (!m_writeFailing) {
            health.ok = true;
            health.error.clear();
        }
        return true;
    }

private:
    bool m_writeFailing = false;
};

// The zones table, the same in both back ends; created by every store's open.
constexpr const char* kZonesTable =
    "CREATE TABLE IF NOT EXISTS zones ("
    " name TEXT PRIMARY KEY,"
    " occupied BIGINT NOT NULL DEFAULT 0,"
    " updated_at TEXT NOT NULL DEFAULT '',"
    " reset_day TEXT);";

std::unique_ptr<Store> makeSqliteStore(const std::string& path,
                                       const std::vector<FieldSpec>& layout);
std::unique_ptr<Store> makePostgresStore(const std::string& url,
                                         const std::vector<FieldSpec>& layout);

}  // namespace qztd

#endif  // QZT_TOOLS_QZTD_STORE_BACKENDS_H
