/*
 * Turns console queries typed in display form into store queries, has the collector run them, and
 * turns the results back into text in the layout's presentation and the site's time. Searches and
 * statistics go through the same filter step, so a device, field or time bound means the same in
 * both. The layout, the zone and the statistics columns are taken from the collector's
 * configuration at construction, while the collector itself is held by reference and must outlive
 * the object.
 */
#include "console_host.h"

#include <ctime>
#include <map>
#include <tuple>

#include "presentation_config.h"

namespace qztgw {

namespace {

constexpr int64_t kDay = 86400;

qzttools::RawValue rawOf(const qztd::FieldValue& v) {
    if (auto n = std::get_if<uint64_t>(&v)) {
        return qzttools::RawValue::of(*n);
    }
    if (auto t = std::get_if<std::string>(&v)) {
        return qzttools::RawValue::of(*t);
    }
    return qzttools::RawValue::none();
}

std::string fieldList(const std::vector<qztd::FieldSpec>& layout) {
    std::string names;
    for (const auto& f : layout) {
        names += (names.empty() ? "" : ", ") + f.name;
    }
    return names.empty() ? "none (no [[layout.field]] is configured)" : names;
}

// The separator at index 10, just after the ten characters of the date, becomes T: 2024-05-01
// 08:30:00 turns into 2024-05-01T08:30:00.
std::string localText(const qzttools::CivilTime& t) {
    std::string text = qzttools::formatDateTime(t);
    text[10] = 'T';
    return text;
}

}  // namespace

RecordConsole::RecordConsole(qztd::Collector& collector)
    : m_collector(collector),
      m_layout(collector.config().layout),
      m_countBy(collector.config().statsCountBy),
      m_sum(collector.config().statsSum) {
    std::string reason;
    m_zone.load(collector.config().timezone, reason);  // checked with the config
}

RecordRow RecordConsole::row(const qztd::StoredRecord& r) const {
    RecordRow out;
    out.id = r.id;
    out.device = r.device;
    out.payload = r.payload;
    out.collectedAt = r.collectedAt;
    out.collectedAtText = siteTime(r.collectedAt);
    for (size_t i = 0; i < r.fields.size(); ++i) {
        const auto& f = r.fields[i];
        RecordField field;
        field.name = f.name;
        if (std::holds_alternative<uint64_t>(f.value)) {
            field.numeric = true;
            field.number = std::get<uint64_t>(f.value);
        } else if (std::holds_alternative<std::string>(f.value)) {
            field.text = std::get<std::string>(f.value);
        } else {
            field.missing = true;
        }
        // Display text needs the layout's type, length and presentation. A stored field that the
        // layout does not name still goes out with its raw value, but its display stays empty.
        if (const qztd::FieldSpec* layoutField = qztd::findField(m_layout, f.name)) {
            field.display = qzttools::renderValue(layoutField->type, layoutField->length,
                                                  layoutField->presentation, rawOf(f.value));
        }
        out.fields.push_back(std::move(field));
    }
    return out;
}

std::string RecordConsole::siteTime(const std::string& utcIso) const {
    std::string shown;
    return m_zone.collectedText(utcIso, shown) ? shown : utcIso;
}

std::vector<std::string> RecordConsole::fieldNames() const {
    std::vector<std::string> names;
    for (const auto& f : m_layout) {
        names.push_back(f.name);
    }
    return names;
}

// The time column is settled first because it decides how from and to are read; the remaining
// parameters then become equality tests on fields. On false the query may be half filled and must
// not be run.
bool RecordConsole::filter(const QueryParams& params, qztd::RecordQuery& q,
                           std::string& reason) const {
    auto given = [&](const char* key) {
        auto it = params.find(key);
        return it == params.end() ? std::string() : it->second;
    };
    q.device = given("device");
    q.timeColumn = given("time_field");
    if (!q.timeColumn.empty()) {
        const qztd::FieldSpec* f = qztd::findField(m_layout, q.timeColumn);
        if (f == nullptr || f->type != qztd::FieldSpec::Type::BcdTime) {
            reason = "time_field must name a bcd_time field of the layout";
            return false;
        }
    }
    for (const char* key : {"from", "to"}) {
        const std::string text = given(key);
        if (text.empty()) {
            continue;
        }
        std::string bound;
        // Two clocks are in play. Without time_field the range is on the collection time, which is
        // kept in UTC, so the bound is converted to a UTC instant. A bcd_time field is compared in
        // site wall time, so its bound stays local.
        if (q.timeColumn.empty()) {
            int64_t utc = 0;
            if (!qzttools::parseInstant(text, m_zone, utc, reason)) {
                reason = std::string(key) + ": " + reason;
                return false;
            }
            bound = qzttools::utcIsoText(utc);
        } else {
            qzttools::CivilTime local;
            if (!qzttools::parseSiteLocal(text, m_zone, local, reason)) {
                reason = std::string(key) + ": " + reason;
                return false;
            }
            bound = localText(local);
        }
        (std::string(key) == "from" ? q.from : q.to) = bound;
    }
    for (const auto& [name, text] : params) {
        if (name == "device" || name == "time_field" || name == "from" || name == "to") {
            continue;
        }
        const qztd::FieldSpec* f = qztd::findField(m_layout, name);
        // An unknown name is refused rather than skipped, since ignoring a misspelt filter would
        // return records the caller meant to exclude.
        if (f == nullptr) {
            reason = "no field named \"" + name + "\" to search by; the fields are " +
                     fieldList(m_layout) + " (and device, from, to, time_field)";
            return false;
        }
        qzttools::RawValue raw;
        if (!qzttools::parseValueText(f->type, f->length, f->presentation, text, raw, reason)) {
            reason = name + " " + reason;
            return false;
        }
        qztd::FieldEquals e;
        e.column = name;
        if (raw.type == qzttools::RawValue::Type::Text) {
            e.value = raw.text;
        } else {
            e.value = raw.number;
        }
        q.equal.push_back(std::move(e));
    }
    return true;
}

QueryStatus RecordConsole::search(const QueryParams& filters, const Paging& paging,
                                  std::vector<RecordRow>& out, std::string& reason) {
    qztd::RecordQuery q;
    if (!filter(filters, q, reason)) {
        return QueryStatus::BadRequest;
    }
    out.clear();
    q.after = paging.after;
    q.before = paging.before;
    q.newestFirst = paging.newestFirst;
    // Clamped to 1 through 10000: 0 becomes 1 and 50000 becomes 10000, which bounds the rows held
    // in memory for one call.
    q.limit = paging.limit < 1 ? 1 : paging.limit > 10000 ? 10000 : paging.limit;
    std::vector<qztd::StoredRecord> rows;
    if (!m_collector.search(q, rows, reason)) {
        return QueryStatus::StoreFailed;
    }
    out.reserve(rows.size());
    for (const auto& r : rows) {
        out.push_back(row(r));
    }
    return QueryStatus::Ok;
}

QueryStatus RecordConsole::stats(const QueryParams& params, StatsTable& out, std::string& reason) {
    // A copy, because bucket has to be taken out: filter would otherwise look for a layout field
    // of that name.
    QueryParams filters = params;
    std::string bucket = "hour";
    if (auto it = filters.find("bucket"); it != filters.end()) {
        bucket = it->second;
        filters.erase(it);
    }
    if (bucket != "hour" && bucket != "day") {
        reason = "bucket must be hour or day";
        return QueryStatus::BadRequest;
    }
    qztd::StatsQuery q;
    if (!filter(filters, q.filter, reason)) {
        return QueryStatus::BadRequest;
    }
    q.byDay = bucket == "day";
    q.countBy = m_countBy;
    q.sum = m_sum;
    out.bucket = bucket;
    out.timezone = m_zone.name();
    out.rows.clear();
    if (q.filter.timeColumn.empty()) {
        // The stretches of one offset over the range asked (open ends: from
        // 2000 to a day from now), so the database can shift each record's
        // UTC time into the site's wall time.
        int64_t from = 946684800;
        int64_t to = static_cast<int64_t>(std::time(nullptr)) + kDay;
        if (!q.filter.from.empty()) {
            qzttools::parseUtcIso(q.filter.from, from);
        }
        if (!q.filter.to.empty()) {
            qzttools::parseUtcIso(q.filter.to, to);
        }
        // An empty or reversed range has nothing to count. The answer is Ok with no rows, bucket
        // and timezone already set, and the store is not asked.
        if (to <= from) {
            return QueryStatus::Ok;
        }
        q.filter.from = qzttools::utcIsoText(from);
        q.filter.to = qzttools::utcIsoText(to);
        for (const auto& s : m_zone.stretches(from, to)) {
            q.stretches.push_back({s.begin, s.end, s.offset});
        }
    }
    std::vector<qztd::StatsCell> cells;
    if (!m_collector.stats(q, cells, reason)) {
        return QueryStatus::StoreFailed;
    }
    const qztd::FieldSpec* countField = qztd::findField(m_layout, m_countBy);
    const qztd::FieldSpec* sumField = qztd::findField(m_layout, m_sum);
    // An hour the clock repeats is two buckets (one per offset); a day is one.
    using Key = std::tuple<std::string, int, std::string>;
    std::map<Key, StatsRow> rows;
    for (const auto& c : cells) {
        const bool collected = q.filter.timeColumn.empty();
        int offset = c.offset;
        // An hourly bucket on the collection time keeps the offset the store gave, since the hour
        // alone cannot tell the first 02:00 from the second when clocks go back. Days and time
        // fields take the offset at the bucket's start instead, so a day with a clock change stays
        // one row.
        if (q.byDay || !collected) {
            qzttools::CivilTime local;
            const std::string start =
                c.bucket.size() == 10 ? c.bucket + " 00:00:00" : c.bucket + ":00:00";
            if (!qzttools::parseDateTime(start, local)) {
                continue;
            }
            offset = m_zone.offsetAt(m_zone.toUtc(local));
        }
        // The offset is negated for the map's order: in a repeated hour +7200 sorts as -7200,
        // ahead of -3600 for +3600, which puts the earlier hour first. A new key yields an empty
        // row, recognised below by its empty start.
        StatsRow& row = rows[Key{c.bucket, -offset, c.device}];
        if (row.start.empty()) {
            row.start = (c.bucket.size() == 10 ? c.bucket + "T00:00:00" : c.bucket + ":00:00") +
                        qzttools::offsetText(offset);
            row.device = c.device;
            row.hasSum = sumField != nullptr;
        }
        row.count += c.count;
        row.sum += c.sum;
        if (countField != nullptr) {
            std::string label = qzttools::renderValue(countField->type, countField->length,
                                                      countField->presentation, rawOf(c.code));
            // Values without display text are counted under a name of their own, so the counts
            // still add up to the row's total.
            if (label.empty()) {
                label = "none";
            }
            // Labels are compared, not codes: two codes that render alike, with 3 and 4 records,
            // give one entry of 7. New labels are appended in the order the cells arrive.
            bool found = false;
            for (auto& [name, n] : row.counts) {
                if (name == label) {
                    n += c.count;
                    found = true;
                }
            }
            if (!found) {
                row.counts.emplace_back(label, c.count);
            }
        }
    }
    // Sums are formatted here because they keep growing until the last cell is in. Walking the map
    // gives the rows by bucket, then offset, then device.
    for (auto& [key, row] : rows) {
        if (sumField != nullptr) {
            row.sumText = qzttools::formatScaled(row.sum, sumField->presentation.scale);
        }
        out.rows.push_back(std::move(row));
    }
    return QueryStatus::Ok;
}

}  // namespace qztgw
