// The operator console's side of the gateway host: record values for people
// (the layout's presentation and the site time zone), and searches and
// counts asked in display form, turned into store queries (record_query.h).
#ifndef QZT_TOOLS_QZTD_GATEWAY_CONSOLE_HOST_H
#define QZT_TOOLS_QZTD_GATEWAY_CONSOLE_HOST_H

#include <string>
#include <vector>

#include "collector.h"
#include "host.h"
#include "record_query.h"
#include "render.h"

namespace qztgw {

class RecordConsole {
public:
    explicit RecordConsole(qztd::Collector& collector);

    // The record as the gateway shows it: raw values and their display text.
    RecordRow row(const qztd::StoredRecord& record) const;
    // A UTC ISO 8601 time of the store in the site time zone ("" stays "").
    std::string siteTime(const std::string& utcIso) const;
    const std::string& timezone() const { return m_zone.name(); }

    QueryStatus search(const QueryParams& filters, const Paging& paging,
                       std::vector<RecordRow>& out, std::string& reason);
    QueryStatus stats(const QueryParams& params, StatsTable& out, std::string& reason);
    std::vector<std::string> fieldNames() const;

private:
    // The store query of the filters; false with a reason for a bad one.
    bool filter(const QueryParams& params, qztd::RecordQuery& query, std::string& reason) const;

    qztd::Collector& m_collector;
    std::vector<qztd::FieldSpec> m_layout;
    qzttools::SiteZone m_zone;
    std::string m_countBy;
    std::string m_sum;
};

}  // namespace qztgw

#endif  // QZT_TOOLS_QZTD_GATEWAY_CONSOLE_HOST_H
