// Searches and counts over the stored records, in the store's own terms
// (columns and raw values), and the SQL both back ends build from them.
// tools/qztd/console.h turns the API's display-form requests into these.
#ifndef QZT_TOOLS_QZTD_RECORD_QUERY_H
#define QZT_TOOLS_QZTD_RECORD_QUERY_H

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "store.h"

namespace qztd {

struct FieldEquals {
    std::string column;  // a layout field
    FieldValue value;
};

struct RecordQuery {
    std::string device;      // "" all devices
    std::string timeColumn;  // "" the collection time, else a bcd_time field
    // Bounds on the time column, `from` inclusive and `to` exclusive, in the
    // column's stored form ("...T..:..:..Z" UTC for the collection time,
    // "YYYY-MM-DDThh:mm:ss" for a bcd_time field); "" for none.
    std::string from;
    std::string to;
    std::vector<FieldEquals> equal;
    // Paging: oldest first after `after`, or newest first (below `before`
    // when it is above 0).
    int64_t after = 0;
    int64_t before = 0;
    bool newestFirst = false;
    int limit = 100;  // 1 to 10000
};

// Passes per bucket and device (and code of `countBy`), and the sum of `sum`.
struct StatsQuery {
    RecordQuery filter;  // paging is not used
    bool byDay = false;
    std::string countBy;  // "" counts all passes together
    std::string sum;      // "" sums nothing
    // For buckets of the collection time: stretches of one site offset,
    // covering the range asked for (in UTC seconds).
    struct Stretch {
        int64_t begin = 0;
        int64_t end = 0;
        int offset = 0;
    };
    std::vector<Stretch> stretches;
};

struct StatsCell {
    std::string bucket;  // site-local "YYYY-MM-DDThh" or "YYYY-MM-DD"
    int offset = 0;      // the site offset of the stretch counted (collection time)
    std::string device;
    FieldValue code;  // the count_by value; none without count_by
    int64_t count = 0;
    int64_t sum = 0;
};

enum class SqlDialect { Sqlite, Postgres };

// The SELECT of a search: columns id, device, payload, collected_at (UTC
// text), then the layout's fields.  `params` receives the values of the
// placeholders in order.
std::string searchSql(const RecordQuery& q, const std::vector<FieldSpec>& layout,
                      SqlDialect dialect, std::vector<FieldValue>& params);
// The SELECT of a count: bucket, offset, device, [code], count, sum.
std::string statsSql(const StatsQuery& q, SqlDialect dialect, std::vector<FieldValue>& params);

// One index per searchable column, each led by its column: the layout's
// fields and the collection time.
std::vector<std::string> searchIndexSql(const std::vector<FieldSpec>& layout);

}  // namespace qztd

#endif  // QZT_TOOLS_QZTD_RECORD_QUERY_H
