// The occupancy part of the qztd configuration: the [[zone]] tables, the
// lane keys of [[device]] (zone, direction, direction_field, board) and the
// rule that turns a stored record into a change of its zone's count.
//
// The collector applies that rule to every record it commits (the change goes
// into the record's own transaction), so it is read from the configuration
// document by the collector itself, before any part starts.
#ifndef QZT_TOOLS_QZTD_OCCUPANCY_ZONE_CONFIG_H
#define QZT_TOOLS_QZTD_OCCUPANCY_ZONE_CONFIG_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "config.h"
#include "store.h"

namespace qztocc {

constexpr int64_t kMaxOccupied = 100000;  // the highest count a correction may set

struct ZoneConfig {
    std::string name;
    int64_t capacity = 0;
    std::vector<std::string> boards;  // [[board]] names showing the free spaces
    std::string fullText = "FULL";    // shown on those boards at 0 free
    bool resetGiven = false;          // reset_at given: a daily reset
    int resetMinute = 0;              // reset_at as minutes after midnight, site time
    int64_t resetTo = 0;
    int line = 0;
};

enum class Direction { Entry, Exit, Field };

// A [[device]] that belongs to a zone.
struct LaneConfig {
    std::string device;
    std::string zone;
    Direction direction = Direction::Entry;
    // The layout field whose label decides whether a record counts
    // (direction_field, or for a fixed lane the layout's first field with
    // "entry"/"exit" labels); "" when there is none.
    std::string field;
    std::map<std::string, std::string> labels;  // the field's value as text -> label
    std::string board;                          // the lane's own board; "" none
};

struct OccupancyConfig {
    std::vector<ZoneConfig> zones;
    std::vector<LaneConfig> lanes;
    std::string timezone;  // [service] timezone; "" the host's local time

    const ZoneConfig* zone(const std::string& name) const;
    const LaneConfig* lane(const std::string& device) const;
};

// Reads [[zone]] and the lane keys; every problem found is appended with its
// line.  The result is meaningful only when none was.
OccupancyConfig readOccupancyConfig(const toml::table& document,
                                    std::vector<qztd::ConfigError>& errors);

// The change a record of `lane` makes: +1 for an entry, -1 for an exit, none
// for anything else (a refused card, a label that is neither, a field the
// record is too short for).  A fixed lane counts its own direction, but only
// for a record whose label is "entry" or "exit" when its lane has a field.
qztd::ZoneChange zoneChangeOf(const LaneConfig& lane,
                              const std::vector<qztd::DecodedField>& fields);

// The rule for all lanes, for the collector: built once from the document.
class ZoneRules {
public:
    ZoneRules() = default;
    explicit ZoneRules(const toml::table& document);
    qztd::ZoneChange changeOf(const std::string& device,
                              const std::vector<qztd::DecodedField>& fields) const;

private:
    std::map<std::string, LaneConfig> m_lanes;
};

// "HH:MM" (00:00 to 23:59) as minutes after midnight; false otherwise.
bool parseClockMinute(const std::string& text, int& minute);

}  // namespace qztocc

#endif  // QZT_TOOLS_QZTD_OCCUPANCY_ZONE_CONFIG_H
