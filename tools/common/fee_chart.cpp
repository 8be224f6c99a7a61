/*
 * Works out what a stay costs for each length in minutes and draws the result as a step chart in
 * SVG. feeByMinute asks the tariff for every minute, and feePlotSvg takes one or more such series,
 * derives common scales from them and returns the whole document as text. Amounts are in
 * hundredths of the currency unit, and a negative fee marks an overflow, which leaves a gap in the
 * line. SVG paints in document order, so bands and grid are appended first and the fee lines after
 * them. The list of series must not be empty.
 */
#include "fee_chart.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace qzttools {

// Entry m of the result is the fee for a stay of m minutes, so there are `minutes` + 1 entries,
// starting with a stay of 0. `minutes` must not be negative.
std::vector<long> feeByMinute(const Tariff& tariff, const CivilTime& entry, int minutes,
                              bool withdrawFreePeriod) {
    std::vector<long> fees;
    fees.reserve(static_cast<size_t>(minutes) + 1);
    // Adding minutes to a count of seconds leaves the carry over midnight, month and year to
    // civilFromSeconds.
    int64_t start = civilToSeconds(entry);
    for (int m = 0; m <= minutes; ++m) {
        fees.push_back(
            tariffFee(tariff, entry, civilFromSeconds(start + 60LL * m), withdrawFreePeriod));
    }
    return fees;
}

namespace {

// Series are coloured by index modulo 6, so a seventh shares the first colour. That 6 is written
// out wherever a colour is picked and must follow the length of this list.
const char* const kColours[] = {"#1f77b4", "#d62728", "#2ca02c", "#9467bd", "#ff7f0e", "#8c564b"};

// Makes text fit for element content and for attributes in double quotes; a single quote is left
// as it is. Apply it once only, since a second pass would turn "&amp;" into "&amp;amp;".
std::string xmlText(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string num(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", v);
    return text;
}

// 1, 2 or 5 times a power of ten, so that `range` needs at most `ticks` steps.
double niceStep(double range, int ticks) {
    // Example: a range of 2200 and 8 ticks give 275, with 100 as the power of ten. 100 and 200 are
    // too small, so the step is 500. `range` must be above 0 for the logarithm.
    double raw = range / ticks;
    double p = std::pow(10.0, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 5.0, 10.0}) {
        if (m * p >= raw) {
            return m * p;
        }
    }
    // Only rounding in the logarithm or the power can lead here, as `raw` is otherwise below 10 *
    // p.
    return 10 * p;
}

// The plot area and its scales.
struct Frame {
    double left = 80, top = 50, width = 800, height = 380;
    // Divides in x(), so it must never be 0.
    int minutes = 1;
    double feeTop = 100;  // hundredths at the top of the area
    double x(double minute) const { return left + width * minute / minutes; }
    // SVG counts y downwards: a fee of 0 lies at the bottom edge, 430, and `feeTop` at the top
    // edge, 50.
    double y(double hundredths) const { return top + height * (1 - hundredths / feeTop); }
};

// The step line: the fee of m + 1 minutes holds from just after m minutes.
std::string stepPath(const Frame& f, const std::vector<long>& fees) {
    std::string d;
    bool drawing = false;
    for (size_t m = 0; m < fees.size(); ++m) {
        if (fees[m] < 0) {  // overflow: a gap in the line
            if (drawing && m > 0) {
                // Carries the line on to the last minute that still had a fee before breaking it
                // off.
                d += " H" + num(f.x(static_cast<double>(m - 1)));
            }
            drawing = false;
            continue;
        }
        // A new fee starts at the minute before its index. For the fees 0, 0, 200, 200 the line
        // runs flat to minute 1, rises there and ends at minute 3.
        double at = m == 0 ? 0 : static_cast<double>(m - 1);
        if (!drawing) {
            d += (d.empty() ? "M" : " M") + num(f.x(at)) + " " + num(f.y(fees[m]));
            drawing = true;
        } else if (fees[m] != fees[m - 1]) {
            // Unchanged fees add nothing, which keeps the path short. fees[m - 1] exists here,
            // because `drawing` is set only after an earlier minute was handled.
            d += " H" + num(f.x(at)) + " V" + num(f.y(fees[m]));
        }
    }
    if (drawing) {
        // The last step has no change after it to end it, so it is drawn out to the final minute.
        d += " H" + num(f.x(static_cast<double>(fees.size() - 1)));
    }
    return d;
}

}  // namespace

std::string feePlotSvg(const std::vector<FeeSeries>& series, const CivilTime& entry) {
    Frame f;
    // The first series sets the time scale for all of them; a longer one would run past the right
    // edge. At least 1, so that a series with a single entry does not cause a division by zero.
    f.minutes = std::max<int>(1, static_cast<int>(series.front().fees.size()) - 1);
    long maxFee = 0;
    for (const auto& s : series) {
        for (long v : s.fees) {
            // Starting from 0 keeps the negative overflow marks out of the maximum.
            maxFee = std::max(maxFee, v);
        }
    }
    // Leaves a tenth of headroom and covers at least 1.00, so a chart of zero fees still has a
    // scale. A highest fee of 20.00 asks for 2200, gets a step of 500 and ends at 2500.
    double yStep = niceStep(std::max(100.0, maxFee * 1.1), 8);
    f.feeTop = std::ceil(std::max(100.0, maxFee * 1.1) / yStep) * yStep;
    const double totalWidth = f.left + f.width + 30;
    // Each series has a legend row of 18 units under the axis texts, so the picture grows with
    // their number.
    const double totalHeight = f.top + f.height + 70 + 18.0 * series.size();

    std::string svg = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + num(totalWidth) + "\" height=\"" +
           num(totalHeight) + "\" viewBox=\"0 0 " + num(totalWidth) + " " + num(totalHeight) +
           "\" font-family=\"sans-serif\" font-size=\"12\">\n";
    svg += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    svg += "<text x=\"" + num(f.left) +
           "\" y=\"24\" font-size=\"15\">Fee against length of stay, " + "entry " +
           xmlText(formatDateTime(entry)) + "</text>\n";

    // Free periods: the stretch from the entry over which the fee stays 0.
    for (size_t i = 0; i < series.size(); ++i) {
        const auto& fees = series[i].fees;
        size_t free = 0;
        // Looks one minute ahead and does not examine the entry for 0 minutes: 0, 0, 0, 200 gives
        // a free period of 2. An overflow mark also ends it.
        while (free + 1 < fees.size() && fees[free + 1] == 0) {
            ++free;
        }
        if (free > 0) {
            // Each series gets its own horizontal strip of the plot, so the free periods of
            // several tariffs do not cover one another.
            double band = f.height / series.size();
            svg += "<rect class=\"free-period\" x=\"" + num(f.x(0)) + "\" y=\"" +
                   num(f.top + band * i) + "\" width=\"" + num(f.x(free) - f.x(0)) +
                   "\" height=\"" + num(band) + "\" fill=\"" + kColours[i % 6] +
                   "\" fill-opacity=\"0.12\"/>\n";
            svg += "<text class=\"free-period-label\" x=\"" + num(f.x(free) + 3) + "\" y=\"" +
                   num(f.top + band * i + 14) + "\" fill=\"" + kColours[i % 6] + "\">free " +
                   std::to_string(free) + " min</text>\n";
        }
    }

    // Grid and axes.
    int hours = (f.minutes + 59) / 60;
    // Takes the first step that leaves at most 12 intervals: for 48 hours, 1, 2 and 3 give 48, 24
    // and 16, and 4 gives 12. For very long stays the last value, a week, remains.
    int hourStep = 1;
    for (int s : {1, 2, 3, 4, 6, 12, 24, 48, 72, 168}) {
        hourStep = s;
        if (hours / s <= 12) {
            break;
        }
    }
    for (int h = 0; h * 60 <= f.minutes; h += hourStep) {
        double x = f.x(h * 60.0);
        svg += "<line x1=\"" + num(x) + "\" y1=\"" + num(f.top + f.height) + "\" x2=\"" + num(x) +
               "\" y2=\"" + num(f.top + f.height + 5) + "\" stroke=\"black\"/>\n";
        svg += "<text x=\"" + num(x) + "\" y=\"" + num(f.top + f.height + 19) +
               "\" text-anchor=\"middle\">" + std::to_string(h) + "</text>\n";
    }
    // The extra half hundredth keeps the top line from being lost to rounding in the repeated
    // addition.
    for (double v = 0; v <= f.feeTop + 0.5; v += yStep) {
        double y = f.y(v);
        svg += "<line x1=\"" + num(f.left) + "\" y1=\"" + num(y) + "\" x2=\"" +
               num(f.left + f.width) + "\" y2=\"" + num(y) + "\" stroke=\"#e5e5e5\"/>\n";
        svg += "<text x=\"" + num(f.left - 8) + "\" y=\"" + num(y + 4) + "\" text-anchor=\"end\">" +
               formatMoney(static_cast<long>(v)) + "</text>\n";
    }

    // Day boundaries: whole days of stay, and each midnight after the entry.
    for (int m = 1440; m <= f.minutes; m += 1440) {
        double x = f.x(m);
        svg += "<line class=\"whole-day\" x1=\"" + num(x) + "\" y1=\"" + num(f.top) + "\" x2=\"" +
               num(x) + "\" y2=\"" + num(f.top + f.height) +
               "\" stroke=\"#555\" stroke-dasharray=\"6 3\"/>\n";
        svg += "<text x=\"" + num(x + 3) + "\" y=\"" + num(f.top + f.height - 6) +
               "\" fill=\"#555\">" + std::to_string(m / 1440) + " d</text>\n";
    }
    // Minutes from the entry to the next midnight: 22:30 gives 1440 - 1350 = 90. An entry at 00:00
    // gives 1440, so all its midnights fall on whole days and are skipped below.
    int toMidnight = 1440 - (entry.hour * 60 + entry.minute);
    int64_t entrySeconds = civilToSeconds(entry);
    for (int m = toMidnight; m <= f.minutes; m += 1440) {
        if (m % 1440 == 0) {
            continue;  // the entry is at midnight: already drawn as a whole day
        }
        double x = f.x(m);
        // The label needs the date that begins at this midnight, so it is computed from the entry
        // time and not counted up by hand.
        CivilTime day = civilFromSeconds(entrySeconds + 60LL * m);
        char label[16];
        std::snprintf(label, sizeof label, "%02d-%02d", day.month, day.day);
        svg += "<line class=\"midnight\" x1=\"" + num(x) + "\" y1=\"" + num(f.top) + "\" x2=\"" +
               num(x) + "\" y2=\"" + num(f.top + f.height) +
               "\" stroke=\"#999\" stroke-dasharray=\"2 3\"/>\n";
        svg += "<text x=\"" + num(x + 3) + "\" y=\"" + num(f.top + 12) + "\" fill=\"#777\">" +
               label + " 00:00</text>\n";
    }

    // Caps and daily maximums inside the plot.
    for (size_t i = 0; i < series.size(); ++i) {
        for (const TariffLimit& l : tariffLimits(series[i].tariff)) {
            // A limit of 0 or less is not drawn, and one above the scale would lie outside the
            // plot: with the top at 25.00, a cap of 30.00 is left out.
            if (l.hundredths <= 0 || l.hundredths > f.feeTop) {
                continue;
            }
            double y = f.y(static_cast<double>(l.hundredths));
            svg += "<line class=\"limit\" x1=\"" + num(f.left) + "\" y1=\"" + num(y) + "\" x2=\"" +
                   num(f.left + f.width) + "\" y2=\"" + num(y) + "\" stroke=\"" + kColours[i % 6] +
                   "\" stroke-dasharray=\"8 4\" stroke-opacity=\"0.7\"/>\n";
            svg += "<text x=\"" + num(f.left + f.width - 4) + "\" y=\"" + num(y - 4) +
                   "\" text-anchor=\"end\" fill=\"" + kColours[i % 6] + "\">" + xmlText(l.name) +
                   " " + formatMoney(l.hundredths) + "</text>\n";
        }
    }

    // The left and bottom axes form one path, drawn after the grid so that the pale lines do not
    // cut through it.
    svg += "<path d=\"M" + num(f.left) + " " + num(f.top) + " V" + num(f.top + f.height) + " H" +
           num(f.left + f.width) + "\" fill=\"none\" stroke=\"black\"/>\n";
    svg += "<text x=\"" + num(f.left + f.width / 2) + "\" y=\"" + num(f.top + f.height + 40) +
           "\" text-anchor=\"middle\">length of stay (hours)</text>\n";
    // The shift is written before the rotation, so the text turns about its own anchor beside the
    // axis and not about the corner of the picture.
    svg += "<text transform=\"translate(" + num(22) + " " + num(f.top + f.height / 2) +
           ") rotate(-90)\" text-anchor=\"middle\">fee (currency units)</text>\n";

    for (size_t i = 0; i < series.size(); ++i) {
        svg += "<path class=\"fee-line\" data-tariff=\"" + xmlText(series[i].label) + "\" d=\"" +
               stepPath(f, series[i].fees) + "\" fill=\"none\" stroke=\"" + kColours[i % 6] +
               "\" stroke-width=\"2\"/>\n";
        // Legend rows start 58 units below the plot. With 70 + 18 per series in the total height,
        // the last row always ends up 30 units above the lower edge.
        double y = f.top + f.height + 58 + 18.0 * i;
        svg += "<line x1=\"" + num(f.left) + "\" y1=\"" + num(y - 4) + "\" x2=\"" +
               num(f.left + 24) + "\" y2=\"" + num(y - 4) + "\" stroke=\"" + kColours[i % 6] +
               "\" stroke-width=\"2\"/>\n";
        svg += "<text x=\"" + num(f.left + 30) + "\" y=\"" + num(y) + "\">" +
               xmlText(series[i].label) + " (mode " + std::to_string(series[i].tariff.mode) + ", " +
               tariffModeName(series[i].tariff.mode) + ")</text>\n";
    }
    svg += "</svg>\n";
    return svg;
}

}  // namespace qzttools
