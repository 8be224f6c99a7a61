// The zones in the store, as the occupancy part reads and corrects them.
// The counting itself happens in the record's commit (store.h, ZoneChange);
// this is a connection of its own to the same database for everything else:
// reading the counts, corrections, the daily reset and the samples of the
// day's curve.
//
//   zones(name, occupied, updated_at, reset_day)   see store.h; reset_day is
//       the site's date ("YYYY-MM-DD") of the last daily reset
//   zone_samples(name, at, occupied)              the count over time, for the
//       dashboard's curve; at is UTC, ISO 8601
//
// Thread-safety: every call may come from any thread; calls are serialised
// inside.  No call throws.
#ifndef QZT_TOOLS_QZTD_OCCUPANCY_ZONE_STORE_H
#define QZT_TOOLS_QZTD_OCCUPANCY_ZONE_STORE_H

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qztocc {

struct ZoneRow {
    std::string name;
    int64_t occupied = 0;
    std::string updatedAt;  // UTC, ISO 8601; "" before the first change
    std::string resetDay;
};

struct ZoneSample {
    std::string at;
    int64_t occupied = 0;
};

class ZoneStore {
public:
    virtual ~ZoneStore() = default;

    // Connects and creates the tables when missing.
    bool open(std::string& error);
    // Makes the zone's row; a reset_day not yet set becomes `resetDay`.
    bool ensure(const std::string& zone, const std::string& resetDay, std::string& error);
    bool list(std::vector<ZoneRow>& out, std::string& error);
    // Sets the count (a correction); `before` receives the count it replaced.
    bool set(const std::string& zone, int64_t occupied, const std::string& now, int64_t& before,
             std::string& error);
    // The daily reset of `day`: sets the count unless that day's reset is done
    // already (by this or another collector).  `done` tells whether this call did it.
    bool resetIfDue(const std::string& zone, int64_t value, const std::string& day,
                    const std::string& now, bool& done, int64_t& before, std::string& error);
    bool addSample(const std::string& zone, const std::string& at, int64_t occupied,
                   std::string& error);
    // Samples at or after `since` (UTC, ISO 8601), oldest first.
    bool samples(const std::string& zone, const std::string& since, std::vector<ZoneSample>& out,
                 std::string& error);
    bool prune(const std::string& before, std::string& error);

protected:
    using Rows = std::vector<std::vector<std::string>>;
    // One statement with text parameters $1, $2, ...; `rows` (may be null)
    // receives the result as text.
    virtual bool run(const std::string& sql, const std::vector<std::string>& params, Rows* rows,
                     std::string& error) = 0;
    virtual bool connect(std::string& error) = 0;
    // What starts a transaction that takes the zone row's lock at once.
    virtual const char* beginWrite() const = 0;
    // A statement run before the tables are made, inside their transaction,
    // so that collectors starting together do not make them twice; "" none.
    virtual const char* schemaLock() const { return ""; }

private:
    std::mutex m_mutex;
    bool transaction(const std::vector<std::pair<std::string, std::vector<std::string>>>& steps,
                     std::vector<Rows>& results, std::string& error);
};

// For the collector's store URL (sqlite:// or postgresql://); null for any other.
std::unique_ptr<ZoneStore> makeZoneStore(const std::string& url);

}  // namespace qztocc

#endif  // QZT_TOOLS_QZTD_OCCUPANCY_ZONE_STORE_H
