/*
 * Builds the SQL text for searching records, for counting and summing them, and for the indexes,
 * in SQLite or PostgreSQL form; it runs nothing itself. searchSql and statsSql both put their
 * filter through filterSql, which adds values to the caller's params by way of Placeholders. The
 * caller must bind params in that order. Column names, the limit and the stretches are written
 * straight into the text.
 */
#include "record_query.h"

namespace qztd {

namespace {

std::string quoted(const std::string& column) {
    return "\"" + column + "\"";
}

class Placeholders {
public:
    Placeholders(SqlDialect d, std::vector<FieldValue>& params) : m_dialect(d), m_params(params) {}
    // The next placeholder, with the PostgreSQL type it stands for.
    std::string add(const FieldValue& v, const char* pgType) {
        // Pushed before the size is read, so numbers start at 1 and match the position in params:
        // a second text value becomes ?2 or $2::text.
        m_params.push_back(v);
        const std::string n = std::to_string(m_params.size());
        return m_dialect == SqlDialect::Sqlite ? "?" + n : "$" + n + "::" + pgType;
    }

private:
    SqlDialect m_dialect;
    std::vector<FieldValue>& m_params;
};

// The WHERE conditions of a query's filters (without paging).
std::string filterSql(const RecordQuery& q, Placeholders& p) {
    // Always true, so each filter can start with AND and a query without filters is still valid.
    std::string where = "1 = 1";
    if (!q.device.empty()) {
        where += " AND r.device = " + p.add(q.device, "text");
    }
    const bool collected = q.timeColumn.empty();
    const std::string column = collected ? "r.collected_at" : "r." + quoted(q.timeColumn);
    const char* type = collected ? "timestamptz" : "text";
    // The start is included and the end is not, so two adjoining ranges share no record. A layout
    // time column is compared as text, so the bounds must be written in the column's own form.
    if (!q.from.empty()) {
        where += " AND " + column + " >= " + p.add(q.from, type);
    }
    if (!q.to.empty()) {
        where += " AND " + column + " < " + p.add(q.to, type);
    }
    for (const auto& e : q.equal) {
        const bool text = std::holds_alternative<std::string>(e.value);
        // A number above 2^63-1 fits only an 8-byte number's NUMERIC column.
        const auto* n = std::get_if<uint64_t>(&e.value);
        const char* type = text ? "text" : n && *n > INT64_MAX ? "numeric" : "bigint";
        where += " AND r." + quoted(e.column) + " = " + p.add(e.value, type);
    }
    return where;
}

std::string collectedAtText(SqlDialect d) {
    return d == SqlDialect::Sqlite
               ? "r.collected_at"
               : "to_char(r.collected_at AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"')";
}

std::string utcLiteral(int64_t seconds, SqlDialect d) {
    const qzttools::CivilTime t = qzttools::civilFromSeconds(seconds);
    std::string text = qzttools::formatDateTime(t);
    // Index 10 is the separator after YYYY-MM-DD, and must be replaced before the opening quote
    // shifts the text. SQLite compares the literal as text.
    text[10] = 'T';
    text = "'" + text + ".000Z'";
    return d == SqlDialect::Sqlite ? text : text + "::timestamptz";
}

}  // namespace

std::string searchSql(const RecordQuery& q, const std::vector<FieldSpec>& layout,
                      SqlDialect dialect, std::vector<FieldValue>& params) {
    Placeholders p(dialect, params);
    std::string sql = "SELECT r.id, r.device, r.payload, " + collectedAtText(dialect);
    for (const auto& f : layout) {
        // Follows the four fixed columns, so layout field i is result column 4 + i, counted from
        // 0.
        sql += ", r." + quoted(f.name);
    }
    sql += " FROM records r WHERE " + filterSql(q, p);
    // A positive before forces descending order even without newestFirst, and after is then
    // ignored. Before = 120 yields ids from 119 downwards.
    const bool newest = q.newestFirst || q.before > 0;
    if (newest) {
        if (q.before > 0) {
            sql += " AND r.id < " + p.add(static_cast<uint64_t>(q.before), "bigint");
        }
        sql += " ORDER BY r.id DESC";
    } else {
        sql += " AND r.id > " + p.add(static_cast<uint64_t>(q.after), "bigint") + " ORDER BY r.id";
    }
    return sql + " LIMIT " + std::to_string(q.limit);
}

std::string statsSql(const StatsQuery& q, SqlDialect dialect, std::vector<FieldValue>& params) {
    Placeholders p(dialect, params);
    const bool collected = q.filter.timeColumn.empty();
    std::string sql;
    std::string bucket;
    std::string offset = "0";
    std::string from = " FROM records r";
    if (collected) {
        // The site offset of each stretch shifts the UTC collection time
        // into the site's wall time before it is cut to the hour or day.
        sql = "WITH z(b, e, o) AS (VALUES ";
        for (size_t i = 0; i < q.stretches.size(); ++i) {
            const auto& s = q.stretches[i];
            sql += (i ? ", (" : "(") + utcLiteral(s.begin, dialect) + ", " +
                   utcLiteral(s.end, dialect) + ", " + std::to_string(s.offset) + ")";
        }
        sql += ") ";
        // An inner join: a record outside all stretches is not counted, and one on the border of
        // two adjoining stretches belongs to the later.
        from += " JOIN z ON r.collected_at >= z.b AND r.collected_at < z.e";
        offset = "z.o";
        if (dialect == SqlDialect::Sqlite) {
            // With an offset of 7200, a record collected at 23:30 UTC falls into hour 01 of the
            // next day.
            bucket = std::string("strftime('") + (q.byDay ? "%Y-%m-%d" : "%Y-%m-%dT%H") +
                     "', r.collected_at, z.o || ' seconds')";
        } else {
            bucket = std::string("to_char(r.collected_at + z.o * interval '1 second', '") +
                     (q.byDay ? "YYYY-MM-DD" : "YYYY-MM-DD\"T\"HH24") + "')";
        }
    } else {
        bucket =
            "substr(r." + quoted(q.filter.timeColumn) + ", 1, " + (q.byDay ? "10" : "13") + ")";
    }
    // The offset is a grouping column as well, so the hour repeated when clocks go back stays two
    // rows.
    sql += "SELECT " + bucket + ", " + offset + ", r.device";
    if (!q.countBy.empty()) {
        sql += ", r." + quoted(q.countBy);
    }
    // A sum over nothing but NULLs is NULL; coalesce makes it 0.
    sql += ", count(*), " +
           (q.sum.empty() ? std::string("0") : "coalesce(sum(r." + quoted(q.sum) + "), 0)");
    sql += from + " WHERE " + filterSql(q.filter, p);
    if (!collected) {
        sql += " AND r." + quoted(q.filter.timeColumn) + " IS NOT NULL";
    }
    // The numbers are positions in the SELECT list above and must change with it.
    sql += q.countBy.empty() ? " GROUP BY 1, 2, 3 ORDER BY 1, 2, 3"
                             : " GROUP BY 1, 2, 3, 4 ORDER BY 1, 2, 3, 4";
    return sql;
}

std::vector<std::string> searchIndexSql(const std::vector<FieldSpec>& layout) {
    std::vector<std::string> out = {
        "CREATE INDEX IF NOT EXISTS records_by_collected_at ON records(collected_at, id)"};
    // With id second, rows of one field value lie in id order, which suits the paging in
    // searchSql.
    for (const auto& f : layout) {
        out.push_back("CREATE INDEX IF NOT EXISTS " + quoted("records_by_" + f.name) +
                      " ON records(" + quoted(f.name) + ", id)");
    }
    return out;
}

}  // namespace qztd
