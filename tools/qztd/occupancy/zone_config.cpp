/*
 * Turns the zone and lane tables of the TOML configuration into an OccupancyConfig, and decoded
 * records into changes of a zone's count. readOccupancyConfig() reads the zones first, because
 * each lane's zone is looked up among those already read. Faults are collected with their line
 * numbers instead of stopping the reading, so one run can report many of them. ZoneRules repeats
 * the reading for a configuration already checked and keeps the lanes by device name. Its
 * changeOf() then hands each record, with its lane, to zoneChangeOf().
 */
#include "zone_config.h"

#include <set>

#include "config_keys.h"

namespace qztocc {

namespace {

using qztd::ConfigError;
using qztd::ConfigTableDecl;
using qztd::ConfigTableKind;

// The occupancy's tables and keys, as `qztd check` accepts them and `man
// qztd` lists them.
const ConfigTableDecl kZoneKeys{
    "zone",
    ConfigTableKind::ArrayOfTables,
    "A zone of the car park whose vehicles are counted from its lanes' records.",
    "zones",
    {{"name", "unique name, 1 to 64 printable characters without / + # ? %"},
     {"capacity", "spaces in the zone, 1 to 100000 (required)"},
     {"boards", "[[board]] names that show the zone's free spaces, e.g. [\"north-sign\"]"},
     {"full_text", "what those boards show at 0 free, 1 to 64 bytes (default \"FULL\")"},
     {"reset_at", "\"HH:MM\" in the site's time zone: the count is set to reset_to daily"},
     {"reset_to", "the count of the daily reset, 0 to 100000 (default 0; needs reset_at)"}}};
const ConfigTableDecl kLaneKeys{
    "device",
    ConfigTableKind::Unspecified,
    "",
    "",
    {{"zone", "the [[zone]] this lane counts for"},
     {"direction",
      "\"entry\", \"exit\" or \"field\" (each record by the label of direction_field)"},
     {"direction_field", "the layout field whose labels \"entry\"/\"exit\" tell a pass"},
     {"board", "the lane's own [[board]]: greets each entry and exit with the free spaces"}}};

// Gives 0 as the line when there is no node to point at.
int lineOf(const toml::node* n) {
    return n != nullptr ? static_cast<int>(n->source().begin.line) : 0;
}

// Names that go into a URL path segment and an MQTT topic: printable, and
// none of the characters that mean something there.
bool validZoneName(const std::string& name) {
    // The limit counts bytes, so a letter that takes two bytes in UTF-8 uses up two of the 64.
    if (name.empty() || name.size() > 64) {
        return false;
    }
    for (char c : name) {
        // The cast matters where char is signed: bytes from 0x80 up, as in UTF-8 letters, would
        // otherwise be negative and be refused as control characters.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F || c == '/' || c == '+' || c == '#' ||
            c == '?' || c == '%') {
            return false;
        }
    }
    return true;
}

// Uses the same byte test as validZoneName(), but allows / + # ? %, since this text is not part of
// a URL or topic.
bool printableText(const std::string& text, size_t maxBytes) {
    if (text.empty() || text.size() > maxBytes) {
        return false;
    }
    for (char c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            return false;
        }
    }
    return true;
}

// Collects the names that boards and board keys may refer to. A [[board]] without a text as its
// name is passed over here without an error.
std::set<std::string> boardNames(const toml::table& doc) {
    std::set<std::string> names;
    if (const toml::array* boards = doc["board"].as_array()) {
        for (const auto& b : *boards) {
            if (const toml::table* t = b.as_table()) {
                if (auto name = (*t)["name"].value<std::string>()) {
                    names.insert(*name);
                }
            }
        }
    }
    return names;
}

// Per layout field its labels (value text -> label), from [[layout.field]] labels.
std::map<std::string, std::map<std::string, std::string>> layoutLabels(
    const toml::table& doc, std::vector<std::string>& order) {
    std::map<std::string, std::map<std::string, std::string>> out;
    const toml::array* fields = doc["layout"]["field"].as_array();
    if (fields == nullptr) {
        return out;
    }
    for (const auto& f : *fields) {
        const toml::table* t = f.as_table();
        if (t == nullptr) {
            continue;
        }
        auto name = (*t)["name"].value<std::string>();
        if (!name) {
            continue;
        }
        // The map sorts by name, so the order of the file is kept separately; readLanes() needs it
        // to pick the first suitable field. Each name put in `order` also gets an entry in `out`,
        // even without labels, so labels.at() on it can't throw.
        order.push_back(*name);
        auto& labels = out[*name];
        if (const toml::table* l = (*t)["labels"].as_table()) {
            for (auto&& [key, value] : *l) {
                // Codes are decimal numbers ("01" is 1), as the layout reads them.
                std::string code(key.str());
                auto text = value.value<std::string>();
                // At most 18 digits keeps std::stoll within 64 bits, whose largest signed value
                // has 19. Keys that are not plain digits are skipped, not reported.
                if (!text || code.empty() || code.size() > 18 ||
                    code.find_first_not_of("0123456789") != std::string::npos) {
                    continue;
                }
                // Going through the number drops leading zeros, so the label of "01" is stored
                // under "1", the form valueText() gives for the number 1.
                labels[std::to_string(std::stoll(code))] = *text;
            }
        }
    }
    return out;
}

// Both labels must be present, spelled exactly so. Further labels do no harm: 1 = "entry", 2 =
// "exit", 3 = "refused" still qualifies.
bool countsPasses(const std::map<std::string, std::string>& labels) {
    bool entry = false;
    bool exit = false;
    for (const auto& [value, label] : labels) {
        entry = entry || label == "entry";
        exit = exit || label == "exit";
    }
    return entry && exit;
}

// Appends one ZoneConfig per [[zone]], even for a table with errors, so a lane naming that zone
// doesn't cause a second, misleading error about an unknown zone. The result is therefore only fit
// for use when `errors` stayed empty.
void readZones(const toml::table& doc, OccupancyConfig& out, std::vector<ConfigError>& errors) {
    const toml::node* n = doc.get("zone");
    if (n == nullptr) {
        return;
    }
    const toml::array* a = n->as_array();
    // This test also makes the unchecked as_table() in the loop below valid.
    if (a == nullptr || !a->is_array_of_tables()) {
        errors.push_back({lineOf(n), "\"zone\" must be written as [[zone]] tables"});
        return;
    }
    const std::set<std::string> boards = boardNames(doc);
    std::set<std::string> names;
    for (const toml::node& e : *a) {
        const toml::table& t = *e.as_table();
        ZoneConfig z;
        z.line = lineOf(&t);
        for (const auto& unknown : qztd::unknownKeys(t, "zone")) {
            errors.push_back({unknown.line, unknown.reason});
        }
        const toml::node* name = t.get("name");
        if (name == nullptr || !name->is_string()) {
            errors.push_back({name ? lineOf(name) : z.line, "a [[zone]] needs a name (a text)"});
        } else {
            // Stored before it is checked, so that the later messages about this zone can quote
            // the name even if it is refused.
            z.name = *name->value<std::string>();
            if (!validZoneName(z.name)) {
                errors.push_back({lineOf(name),
                                  "zone name must be 1 to 64 printable characters without / + "
                                  "# ? %"});
            } else if (!names.insert(z.name).second) {
                errors.push_back({lineOf(name), "zone name \"" + z.name + "\" used twice"});
            }
        }
        const std::string what = "zone \"" + z.name + "\"";
        const toml::node* capacity = t.get("capacity");
        if (capacity == nullptr) {
            // is_integer() comes first so that the optional is only dereferenced when it holds a
            // value. It also refuses 50.0, which is a float in TOML.
            errors.push_back({z.line, what + " has no capacity"});
        } else if (!capacity->is_integer() || *capacity->value<int64_t>() < 1 ||
                   *capacity->value<int64_t>() > kMaxOccupied) {
            errors.push_back({lineOf(capacity), "capacity of " + what +
                                                    " must be a whole number from 1 to " +
                                                    std::to_string(kMaxOccupied)});
        } else {
            z.capacity = *capacity->value<int64_t>();
        }
        if (const toml::node* list = t.get("boards")) {
            const toml::array* items = list->as_array();
            if (items == nullptr) {
                errors.push_back({lineOf(list), "boards of " + what + " must be a list of names"});
            } else {
                for (const auto& item : *items) {
                    auto board = item.value<std::string>();
                    if (!item.is_string() || !board) {
                        errors.push_back(
                            {lineOf(list), "boards of " + what + " must be a list of names"});
                    } else if (boards.count(*board) == 0) {
                        // A board must be declared in the same document; names that fail are left
                        // out of z.boards while the rest of the list is still read.
                        errors.push_back(
                            {lineOf(list),
                             "boards of " + what + " names no [[board]] \"" + *board + "\""});
                    } else {
                        z.boards.push_back(*board);
                    }
                }
            }
        }
        if (const toml::node* full = t.get("full_text")) {
            auto text = full->value<std::string>();
            if (!full->is_string() || !text || !printableText(*text, 64)) {
                errors.push_back({lineOf(full), "full_text of " + what +
                                                    " must be 1 to 64 bytes of printable text"});
            } else {
                z.fullText = *text;
            }
        }
        // Kept outside the `if` because reset_to below asks whether the key was written at all. A
        // malformed reset_at thus gives its own error, without another one saying that reset_at is
        // needed.
        const toml::node* resetAt = t.get("reset_at");
        if (resetAt != nullptr) {
            auto text = resetAt->value<std::string>();
            if (!resetAt->is_string() || !text || !parseClockMinute(*text, z.resetMinute)) {
                errors.push_back(
                    {lineOf(resetAt), "reset_at of " + what + " must be a time of day \"HH:MM\""});
            } else {
                // Midnight is minute 0, a valid time, so this flag rather than the minute tells
                // that a reset was configured.
                z.resetGiven = true;
            }
        }
        if (const toml::node* resetTo = t.get("reset_to")) {
            // The range is tested before the dependency on reset_at, so a reset_to gives one error
            // at most. The upper bound is kMaxOccupied, not the capacity of the zone.
            if (!resetTo->is_integer() || *resetTo->value<int64_t>() < 0 ||
                *resetTo->value<int64_t>() > kMaxOccupied) {
                errors.push_back({lineOf(resetTo), "reset_to of " + what +
                                                       " must be a whole number from 0 to " +
                                                       std::to_string(kMaxOccupied)});
            } else if (resetAt == nullptr) {
                errors.push_back({lineOf(resetTo), "reset_to of " + what + " needs reset_at"});
            } else {
                z.resetTo = *resetTo->value<int64_t>();
            }
        }
        out.zones.push_back(z);
    }
}

// Makes a lane of each [[device]] that has a zone. Must run after readZones(), since it looks the
// zone up in `out`. As with zones, a lane with errors is still appended, with the refused values
// left unset.
void readLanes(const toml::table& doc, OccupancyConfig& out, std::vector<ConfigError>& errors) {
    const toml::array* devices = doc["device"].as_array();
    if (devices == nullptr) {
        return;
    }
    const std::set<std::string> boards = boardNames(doc);
    std::vector<std::string> fieldOrder;
    const auto labels = layoutLabels(doc, fieldOrder);
    for (const auto& d : *devices) {
        const toml::table* t = d.as_table();
        if (t == nullptr) {
            continue;
        }
        const toml::node* zone = t->get("zone");
        const toml::node* direction = t->get("direction");
        const toml::node* field = t->get("direction_field");
        const toml::node* board = t->get("board");
        if (zone == nullptr) {
            // Without a zone the device counts nothing, so its other lane keys would have no
            // effect. The first one found is reported and the loop stops, giving one error per
            // device.
            for (const toml::node* key : {direction, field, board}) {
                if (key != nullptr) {
                    errors.push_back({lineOf(key),
                                      "direction, direction_field and board of a "
                                      "[[device]] need its zone"});
                    break;
                }
            }
            continue;
        }
        LaneConfig lane;
        lane.device = (*t)["name"].value_or(std::string());
        auto zoneName = zone->value<std::string>();
        if (!zone->is_string() || !zoneName) {
            errors.push_back({lineOf(zone), "zone of a [[device]] must be a text"});
        } else if (out.zone(*zoneName) == nullptr) {
            errors.push_back({lineOf(zone), "device \"" + lane.device +
                                                "\" names an unknown zone \"" + *zoneName + "\""});
        } else {
            lane.zone = *zoneName;
        }
        // Stays empty when the key is missing or not a text. It is read again below to tell
        // whether a missing direction_field matters.
        auto dirText = direction ? direction->value<std::string>() : std::nullopt;
        if (direction == nullptr) {
            errors.push_back({lineOf(zone), "device \"" + lane.device +
                                                "\" has a zone but no direction (\"entry\", "
                                                "\"exit\" or \"field\")"});
        } else if (!dirText || (*dirText != "entry" && *dirText != "exit" && *dirText != "field")) {
            errors.push_back(
                {lineOf(direction), "direction must be \"entry\", \"exit\" or \"field\""});
        } else {
            lane.direction = *dirText == "entry"  ? Direction::Entry
                             : *dirText == "exit" ? Direction::Exit
                                                  : Direction::Field;
        }
        if (field != nullptr) {
            auto name = field->value<std::string>();
            // A value that is not a text yields end() too, which is why the type is tested before
            // "names no [[layout.field]]" is reported.
            auto it = name ? labels.find(*name) : labels.end();
            if (!field->is_string() || !name) {
                errors.push_back({lineOf(field), "direction_field must name a [[layout.field]]"});
            } else if (it == labels.end()) {
                errors.push_back(
                    {lineOf(field), "direction_field \"" + *name + "\" names no [[layout.field]]"});
            } else if (!countsPasses(it->second)) {
                errors.push_back(
                    {lineOf(field), "direction_field \"" + *name +
                                        "\" has no \"entry\" and \"exit\" labels (labels = { 1 = "
                                        "\"entry\", 2 = \"exit\" })"});
            } else {
                // Also taken for a fixed "entry" or "exit" lane. There the labels only decide
                // whether a record counts, not which way.
                lane.field = *name;
                lane.labels = it->second;
            }
        } else if (dirText && *dirText == "field") {
            errors.push_back({lineOf(direction), "direction = \"field\" needs direction_field"});
        } else {
            // A fixed lane still skips refused cards when the layout tells them apart.
            for (const auto& name : fieldOrder) {
                // Takes the first field in file order that has both labels. With none, lane.field
                // stays empty and zoneChangeOf() counts every record of the lane.
                if (countsPasses(labels.at(name))) {
                    lane.field = name;
                    lane.labels = labels.at(name);
                    break;
                }
            }
        }
        if (board != nullptr) {
            auto name = board->value<std::string>();
            if (!board->is_string() || !name || boards.count(*name) == 0) {
                errors.push_back({lineOf(board), "board of device \"" + lane.device +
                                                     "\" names no [[board]]" +
                                                     (name ? " \"" + *name + "\"" : "")});
            } else {
                lane.board = *name;
            }
        }
        out.lanes.push_back(lane);
    }
}

// Gives the text under which layoutLabels() files a value: the number 2 becomes "2". Any other
// kind of value becomes an empty text, which matches no label because empty codes are not stored.
std::string valueText(const qztd::FieldValue& v) {
    if (auto n = std::get_if<uint64_t>(&v)) {
        return std::to_string(*n);
    }
    if (auto s = std::get_if<std::string>(&v)) {
        return *s;
    }
    return {};
}

}  // namespace

// Returns the first zone of that name, or null. The pointer leads into `zones`, so it must not be
// kept across a change to that vector.
const ZoneConfig* OccupancyConfig::zone(const std::string& name) const {
    for (const auto& z : zones) {
        if (z.name == name) {
            return &z;
        }
    }
    return nullptr;
}

// Searches like zone() and has the same limit on how long the pointer stays valid. Devices without
// a zone have no lane, so null is an ordinary answer for them.
const LaneConfig* OccupancyConfig::lane(const std::string& device) const {
    for (const auto& l : lanes) {
        if (l.device == device) {
            return &l;
        }
    }
    return nullptr;
}

// Adds to `errors` without clearing it and returns what could be read in either case, so the
// caller has to look at `errors` before relying on the result.
OccupancyConfig readOccupancyConfig(const toml::table& document,
                                    std::vector<qztd::ConfigError>& errors) {
    OccupancyConfig out;
    readZones(document, out, errors);
    readLanes(document, out, errors);
    // Checked with the rest of [service].
    out.timezone = document["service"]["timezone"].value_or(std::string());
    return out;
}

// Gives the change one record makes to its zone's count: +1, -1, or a default ZoneChange when the
// record is not a pass. For example, an entry lane with labels 1 = "entry", 2 = "exit", 3 =
// "refused" gives +1 for the values 1 and 2 and no change for 3.
qztd::ZoneChange zoneChangeOf(const LaneConfig& lane,
                              const std::vector<qztd::DecodedField>& fields) {
    qztd::ZoneChange change;
    std::string label;
    if (!lane.field.empty()) {
        for (const auto& f : fields) {
            if (f.name == lane.field) {
                auto it = lane.labels.find(valueText(f.value));
                // A value without a label clears the text. Should a record carry the field twice,
                // the last one decides.
                label = it == lane.labels.end() ? "" : it->second;
            }
        }
        // Also reached when the record lacks the field: the label is still empty, and the record
        // is not counted.
        if (label != "entry" && label != "exit") {
            return change;
        }
    }
    change.zone = lane.zone;
    switch (lane.direction) {
        case Direction::Entry:
            change.delta = 1;
            break;
        case Direction::Exit:
            change.delta = -1;
            break;
        case Direction::Field:
            // Only "entry" and "exit" get past the test above when the lane has a field, and a
            // configuration without errors gives every "field" lane one. So anything but "entry"
            // here means an exit.
            change.delta = label == "entry" ? 1 : -1;
            break;
    }
    return change;
}

ZoneRules::ZoneRules(const toml::table& document) {
    std::vector<qztd::ConfigError> ignored;  // a config that runs has passed the check
    OccupancyConfig config = readOccupancyConfig(document, ignored);
    for (const auto& lane : config.lanes) {
        // A lane whose zone was refused has an empty zone name and must not produce changes. If
        // two lanes share a device name, the later one replaces the earlier.
        if (!lane.zone.empty()) {
            m_lanes[lane.device] = lane;
        }
    }
}

// A device that is not a lane gives the same default ZoneChange as a record that is not a pass, so
// callers need not tell the two apart.
qztd::ZoneChange ZoneRules::changeOf(const std::string& device,
                                     const std::vector<qztd::DecodedField>& fields) const {
    auto it = m_lanes.find(device);
    return it == m_lanes.end() ? qztd::ZoneChange{} : zoneChangeOf(it->second, fields);
}

// Accepts exactly "HH:MM" and gives the minutes since midnight, 0 to 1439: "07:30" becomes 7 * 60
// + 30 = 450. "7:30" fails on its length and "24:00" on its hour. On failure `minute` keeps its
// earlier value.
bool parseClockMinute(const std::string& text, int& minute) {
    if (text.size() != 5 || text[2] != ':') {
        return false;
    }
    // The digits are checked before the arithmetic, which would turn other characters into wrong
    // numbers that might still be in range.
    for (size_t i : {0, 1, 3, 4}) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
    }
    int h = (text[0] - '0') * 10 + (text[1] - '0');
    int m = (text[3] - '0') * 10 + (text[4] - '0');
    if (h > 23 || m > 59) {
        return false;
    }
    minute = h * 60 + m;
    return true;
}

}  // namespace qztocc
