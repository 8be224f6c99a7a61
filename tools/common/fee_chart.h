// The fee against the length of stay: one fee per minute of stay from the
// library's calculator, and an SVG picture of it for one or more tariffs.
#ifndef QZT_TOOLS_COMMON_FEE_CHART_H
#define QZT_TOOLS_COMMON_FEE_CHART_H

#include <string>
#include <vector>

#include "tariff.h"

namespace qzttools {

// The fee in hundredths of a stay of 0, 1, ... `minutes` whole minutes from
// `entry` (-1 where the amount overflows).  A stay of m minutes and a few
// seconds is charged as m + 1 minutes, so fees[m + 1] holds from just after m
// minutes up to m + 1.
std::vector<long> feeByMinute(const Tariff& tariff, const CivilTime& entry, int minutes,
                              bool withdrawFreePeriod = false);

struct FeeSeries {
    std::string label;  // shown in the legend, e.g. the file name
    Tariff tariff;
    std::vector<long> fees;  // from feeByMinute
};

// An SVG document: each series as one step line (a <path class="fee-line">),
// axes labelled in hours and currency units, the free period of each tariff
// shaded, its caps and daily maximums as dashed lines where they fall inside
// the plot, whole days of stay and the calendar midnights after the entry as
// vertical lines.  All series must cover the same number of minutes.
std::string feePlotSvg(const std::vector<FeeSeries>& series, const CivilTime& entry);

}  // namespace qzttools

#endif  // QZT_TOOLS_COMMON_FEE_CHART_H
