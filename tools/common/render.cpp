/*
 * Turns raw record bytes into exact numbers or texts, formats those for people, and reads typed
 * text back into the same raw form. decodeValue and parseValueText both produce a RawValue, so a
 * search term can be compared with a decoded field, and renderValue goes the other way. The second
 * half converts between UTC seconds and site-local wall time: splitTime takes a typed time apart,
 * and SiteZone supplies the offset where the text has none or a local time is wanted. SiteZone's
 * conversions depend on the zone set by its constructor or the last successful load; the rest
 * keeps no changing state.
 */
#include "render.h"

#include <date/tz.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace qzttools {

// BcdTime is the one kind held as text, so a decimal point has no place in it. renderNumber and
// parseValueText do not consult these three tests; they apply whatever the Presentation holds.
bool kindTakesScale(FieldKind kind) {
    return kind != FieldKind::BcdTime;
}

bool kindTakesLabels(FieldKind kind) {
    return kind == FieldKind::Number || kind == FieldKind::Byte;
}

bool kindTakesFormat(FieldKind kind) {
    return kind == FieldKind::Number || kind == FieldKind::Byte;
}

uint64_t largestValue(FieldKind kind, size_t length) {
    if (kind == FieldKind::BcdAmount) {
        // One nine per BCD digit, so 3 bytes give 999999. The count stops at 19 nines because 20
        // of them exceed a uint64_t.
        uint64_t v = 0;
        for (size_t i = 0; i < length * 2 && i < 19; ++i) {
            v = v * 10 + 9;
        }
        return v;
    }
    if (kind == FieldKind::BcdTime) {
        return 0;
    }
    // Two bytes give 65535. Eight bytes are handled apart because shifting a 64-bit value by 64 is
    // undefined.
    return length >= 8 ? UINT64_MAX : (uint64_t{1} << (8 * length)) - 1;
}

std::string formatScaled(uint64_t value, int scale) {
    std::string digits = std::to_string(value);
    if (scale <= 0) {
        return digits;
    }
    const size_t s = static_cast<size_t>(scale);
    // Pads so that at least one digit stays before the point: 5 with scale 2 becomes "005", then
    // "0.05".
    if (digits.size() <= s) {
        digits.insert(0, s + 1 - digits.size(), '0');
    }
    digits.insert(digits.size() - s, 1, '.');
    return digits;
}

std::string formatScaled(int64_t value, int scale) {
    if (value < 0) {
        // The magnitude of INT64_MIN does not fit an int64_t; it does a uint64_t.
        return "-" + formatScaled(uint64_t{0} - static_cast<uint64_t>(value), scale);
    }
    return formatScaled(static_cast<uint64_t>(value), scale);
}

std::string renderNumber(uint64_t value, size_t length, const Presentation& p) {
    // A label wins over both hex and scale, so a code with a word never shows its number.
    auto label = p.labels.find(value);
    if (label != p.labels.end()) {
        return label->second;
    }
    if (p.format == NumberFormat::Hex) {
        // Fills from the last byte backwards, which keeps leading zeros: 0x1A2B in a 4-byte field
        // shows as "00001A2B".
        Bytes bytes(length == 0 ? 1 : length);
        uint64_t v = value;
        for (size_t i = bytes.size(); i-- > 0;) {
            bytes[i] = static_cast<uint8_t>(v & 0xFF);
            v = bytes.size() - i >= 8 ? 0 : v >> 8;
        }
        return toHex(bytes);
    }
    return formatScaled(value, p.scale);
}

std::string renderValue(FieldKind kind, size_t length, const Presentation& p, const RawValue& v) {
    switch (v.type) {
        case RawValue::Type::None:
            return "";
        case RawValue::Type::Text:
            // The held form has a 'T' at index 10; people see a blank there. A text of another
            // shape is shown unchanged.
            if (kind == FieldKind::BcdTime && v.text.size() == 19 && v.text[10] == 'T') {
                std::string shown = v.text;
                shown[10] = ' ';
                return shown;
            }
            return v.text;
        case RawValue::Type::Number:
            return renderNumber(v.number, length, p);
    }
    return "";
}

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Decimal digits with at most `scale` of them after one point.
bool readScaled(const std::string& text, int scale, uint64_t& value) {
    // Works on digits alone, without floating point, so large amounts stay exact. With no point,
    // `whole` is the entire text; a second point lands in `part` and fails the digit test below.
    size_t point = text.find('.');
    std::string whole = text.substr(0, point);
    std::string part = point == std::string::npos ? "" : text.substr(point + 1);
    // ".5" is accepted when the scale allows it, but "5.", "." and an empty text are refused.
    // Surplus decimals are refused too, not rounded.
    if ((whole.empty() && part.empty()) || (point != std::string::npos && part.empty()) ||
        part.size() > static_cast<size_t>(scale < 0 ? 0 : scale) ||
        whole.find_first_not_of("0123456789") != std::string::npos ||
        part.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    // Missing decimals become zeros, so "12.3" with scale 2 turns into the digits "1230" and the
    // raw value 1230.
    part.append(static_cast<size_t>(scale) - part.size(), '0');
    const std::string digits = whole + part;
    uint64_t v = 0;
    for (char c : digits) {
        uint64_t d = static_cast<uint64_t>(c - '0');
        // Tests before multiplying, since an unsigned overflow would wrap silently to a small,
        // plausible value.
        if (v > (UINT64_MAX - d) / 10) {
            return false;
        }
        v = v * 10 + d;
    }
    value = v;
    return true;
}

}  // namespace

bool parseValueText(FieldKind kind, size_t length, const Presentation& p, const std::string& text,
                    RawValue& out, std::string& reason) {
    if (kind == FieldKind::BcdTime) {
        CivilTime t;
        if (!parseDateTime(text, t)) {
            reason = "takes a time YYYY-MM-DD hh:mm:ss";
            return false;
        }
        // Must give the same form as decodeValue, with the 'T', or a typed time would never equal
        // a decoded one.
        std::string held = formatDateTime(t);
        held[10] = 'T';
        out = RawValue::of(held);
        return true;
    }
    // Labels come first, so a word made of digits is read as its code. The match is exact,
    // including case; if two codes share a word, the smaller code is taken because the map is
    // ordered.
    for (const auto& [code, word] : p.labels) {
        if (word == text) {
            out = RawValue::of(code);
            return true;
        }
    }
    const uint64_t largest = largestValue(kind, length);
    uint64_t value = 0;
    if (p.format == NumberFormat::Hex) {
        // Leading zeros may be left out: "1a" gives 26 in a field of any length from one byte up.
        if (text.empty() || text.size() > 2 * length) {
            reason = "takes hex digits (at most " + std::to_string(2 * length) + ")";
            return false;
        }
        for (char c : text) {
            int d = hexValue(c);
            if (d < 0) {
                reason = "takes hex digits (at most " + std::to_string(2 * length) + ")";
                return false;
            }
            value = value << 4 | static_cast<uint64_t>(d);
        }
    } else if (!readScaled(text, p.scale, value) || value > largest) {
        // Builds the reason from the field's own limits. A 3-byte amount with scale 2 and no
        // labels reads "takes a number with at most 2 digits after the point up to 9999.99".
        std::string words;
        for (const auto& entry : p.labels) {
            words += (words.empty() ? "" : ", ") + entry.second;
        }
        reason = "takes " + (words.empty() ? std::string() : "one of " + words + " or ") +
                 (p.scale > 0 ? "a number with at most " + std::to_string(p.scale) +
                                    " digits after the point"
                              : std::string("a whole number")) +
                 " up to " + formatScaled(largest, p.scale);
        return false;
    }
    out = RawValue::of(value);
    return true;
}

RawValue decodeValue(FieldKind kind, size_t offset, size_t length, const Bytes& record) {
    // A record too short for the field yields none, so the pointer below stays within the record.
    if (offset + length > record.size()) {
        return RawValue::none();
    }
    const uint8_t* p = record.data() + offset;
    switch (kind) {
        case FieldKind::Byte:
        case FieldKind::Number: {
            uint64_t v = 0;
            for (size_t i = 0; i < length; ++i) {
                v = v << 8 | p[i];
            }
            return RawValue::of(v);
        }
        // Each byte carries two decimal digits, hence the factor 100: 00 13 71 gives 1371. One
        // byte that is not BCD makes the whole field none, not a partial amount.
        case FieldKind::BcdAmount: {
            uint64_t v = 0;
            for (size_t i = 0; i < length; ++i) {
                if (!isBcd(p[i])) {
                    return RawValue::none();
                }
                v = v * 100 + static_cast<uint64_t>(fromBcd(p[i]));
            }
            return RawValue::of(v);
        }
        case FieldKind::BcdTime: {
            CivilTime t;
            // Only the six date and time bytes are passed on; decodeClock accepts them without a
            // weekday.
            if (length < 6 || !decodeClock(Bytes(p, p + 6), t)) {
                return RawValue::none();
            }
            std::string held = formatDateTime(t);
            held[10] = 'T';
            return RawValue::of(held);
        }
    }
    return RawValue::none();
}

const std::vector<RecordFieldLook>& passRecordFields() {
    // Built once on the first call and kept until the program ends, so callers may hold the
    // reference. Offsets and lengths must match the record in layout.h; together they cover its 16
    // bytes without a gap.
    static const std::vector<RecordFieldLook> fields = [] {
        Presentation card;
        card.format = NumberFormat::Hex;
        Presentation event;
        event.labels = {{0x01, "entry"}, {0x02, "exit"}, {0x03, "refused card"}};
        Presentation fee;
        fee.scale = 2;
        Presentation cardType;
        cardType.labels = {{0x01, "temporary"}, {0x02, "monthly"}, {0x03, "stored value"}};
        return std::vector<RecordFieldLook>{
            {"card", "Card", FieldKind::Number, 0, 4, card},
            {"event", "Event", FieldKind::Byte, 4, 1, event},
            {"time", "Time", FieldKind::BcdTime, 5, 6, Presentation{}},
            {"lane", "Lane", FieldKind::Byte, 11, 1, Presentation{}},
            {"fee", "Fee", FieldKind::BcdAmount, 12, 3, fee},
            {"card_type", "Card type", FieldKind::Byte, 15, 1, cardType},
        };
    }();
    return fields;
}

// ---------------------------------------------------------------------------

namespace {

using Seconds = std::chrono::seconds;

date::sys_seconds sysOf(int64_t utc) {
    return date::sys_seconds{Seconds{utc}};
}

// The zone named by the host: $TZ (":Europe/Berlin" or "Europe/Berlin"),
// /etc/timezone, or the target of the /etc/localtime link.
std::string hostZoneName() {
    if (const char* tz = std::getenv("TZ")) {
        // The name is not checked here; load looks it up. An empty TZ counts as unset and falls
        // through to the system's settings.
        std::string name = tz[0] == ':' ? tz + 1 : tz;
        const std::string prefix = "/usr/share/zoneinfo/";
        if (name.rfind(prefix, 0) == 0) {
            name = name.substr(prefix.size());
        }
        if (!name.empty()) {
            return name;
        }
    }
    try {
        return std::string(date::current_zone()->name());
    } catch (const std::exception&) {
    }
    std::ifstream in("/etc/timezone");
    std::string name;
    if (in >> name) {
        return name;
    }
    return "UTC";
}

}  // namespace

SiteZone::SiteZone() {
    try {
        m_zone = date::locate_zone("UTC");
    } catch (const std::exception&) {
        m_zone = nullptr;  // no zone database: offsets are 0
    }
}

bool SiteZone::load(const std::string& name, std::string& reason) {
    std::string wanted = name.empty() ? hostZoneName() : name;
    try {
        // locate_zone throws for an unknown name, so the pointer and the name change together or
        // not at all. The zone belongs to the library's database and must not be deleted here.
        const date::time_zone* zone = date::locate_zone(wanted);
        m_zone = zone;
        m_name = wanted;
        return true;
    } catch (const std::exception&) {
    }
    if (name.empty()) {
        // A host whose own setting is not a zone name still runs, in UTC.
        return true;
    }
    reason = "time zone \"" + name +
             "\" is not known to the zone database (an IANA name such as Europe/Berlin)";
    return false;
}

int SiteZone::offsetAt(int64_t utc) const {
    if (m_zone == nullptr) {
        return 0;
    }
    return static_cast<int>(m_zone->get_info(sysOf(utc)).offset.count());
}

int64_t SiteZone::toUtc(const CivilTime& local) const {
    const int64_t wall = civilToSeconds(local);
    if (m_zone == nullptr) {
        return wall;
    }
    // When the clock goes back, a wall time has two instants and `first` holds the offset before
    // the change. With a change from +02:00 to +01:00, 02:30 becomes 00:30 UTC, the earlier one.
    // For an unambiguous time `first` is the only offset.
    date::local_info info = m_zone->get_info(date::local_seconds{Seconds{wall}});
    if (info.result == date::local_info::nonexistent) {
        // Skipped by the clock: the instant the clock jumps over it.
        return info.first.end.time_since_epoch().count();
    }
    return wall - info.first.offset.count();
}

std::string offsetText(int offsetSeconds) {
    // The sign is taken off before dividing, or both hours and minutes would carry it: -12600
    // gives 210 minutes and "-03:30". Odd seconds are cut.
    int minutes = (offsetSeconds < 0 ? -offsetSeconds : offsetSeconds) / 60;
    char text[16];
    std::snprintf(text, sizeof text, "%c%02d:%02d", offsetSeconds < 0 ? '-' : '+', minutes / 60,
                  minutes % 60);
    return text;
}

std::string SiteZone::isoLocal(int64_t utc) const {
    // One lookup serves both the shifted time and the suffix, so they agree: 13:05 UTC at 3600
    // gives 14:05 and +01:00.
    const int offset = offsetAt(utc);
    std::string text = formatDateTime(civilFromSeconds(utc + offset));
    text[10] = 'T';
    return text + offsetText(offset);
}

bool parseUtcIso(const std::string& text, int64_t& utc) {
    CivilTime t;
    // The first 19 characters are the time and the last must be 'Z'; what lies between, such as
    // ".123", is dropped. `utc` is set only on success.
    if (text.size() < 20 || text.back() != 'Z' || !parseDateTime(text.substr(0, 19), t)) {
        return false;
    }
    utc = civilToSeconds(t);
    return true;
}

bool SiteZone::collectedText(const std::string& utcIso, std::string& out) const {
    int64_t utc = 0;
    if (!parseUtcIso(utcIso, utc)) {
        return false;
    }
    out = isoLocal(utc);
    return true;
}

std::vector<SiteZone::Stretch> SiteZone::stretches(int64_t from, int64_t to) const {
    std::vector<Stretch> out;
    // The stretches join without gaps, from `from` to `to`, and an empty or reversed range gives
    // none. A change at 300 splits [100, 500) into [100, 300) and [300, 500).
    int64_t at = from;
    while (at < to) {
        Stretch s;
        s.begin = at;
        if (m_zone == nullptr) {
            s.end = to;
        } else {
            date::sys_info info = m_zone->get_info(sysOf(at));
            s.offset = static_cast<int>(info.offset.count());
            const int64_t end = info.end.time_since_epoch().count();
            // Requiring the end to lie after `at` makes each pass advance, so the loop finishes.
            s.end = end > at && end < to ? end : to;
        }
        out.push_back(s);
        at = s.end;
    }
    return out;
}

std::string utcIsoText(int64_t utc) {
    std::string text = formatDateTime(civilFromSeconds(utc));
    text[10] = 'T';
    return text + ".000Z";
}

namespace {

// Splits "2027-01-02T14:05:00+01:00" into the local part and the offset;
// `hasOffset` false when none is given.  The date alone means midnight.
bool splitTime(const std::string& text, CivilTime& local, bool& hasOffset, int& offset,
               std::string& reason) {
    // Set before any check so that every failure below carries it. It is therefore filled on
    // success too; callers must go by the return value.
    reason = "\"" + text +
             "\" is not a time YYYY-MM-DDThh:mm:ss (or a date YYYY-MM-DD), with an optional "
             "offset such as Z or +01:00";
    std::string body = text;
    hasOffset = false;
    offset = 0;
    if (!body.empty() && (body.back() == 'Z' || body.back() == 'z')) {
        body.pop_back();
        hasOffset = true;
    } else if (body.size() > 19) {
        // A numeric offset is looked for only after a full 19-character time, while 'Z' may also
        // follow a date alone or a time without seconds. %n gives the characters consumed, which
        // pins the forms to hh:mm or hhmm and refuses anything trailing.
        const std::string tail = body.substr(19);
        int h = 0, m = 0, used = 0;
        char sign = tail[0];
        if ((sign == '+' || sign == '-') &&
            ((std::sscanf(tail.c_str() + 1, "%2d:%2d%n", &h, &m, &used) == 2 && used == 5) ||
             (std::sscanf(tail.c_str() + 1, "%2d%2d%n", &h, &m, &used) == 2 && used == 4)) &&
            static_cast<size_t>(used) + 1 == tail.size() && h <= 23 && m <= 59) {
            offset = (sign == '-' ? -1 : 1) * (h * 3600 + m * 60);
            hasOffset = true;
            body = body.substr(0, 19);
        } else {
            return false;
        }
    }
    if (body.size() == 10) {
        body += "T00:00:00";
    } else if (body.size() == 16) {
        body += ":00";
    }
    return parseDateTime(body, local);
}

}  // namespace

bool parseInstant(const std::string& text, const SiteZone& zone, int64_t& utc,
                  std::string& reason) {
    CivilTime local;
    bool hasOffset = false;
    int offset = 0;
    if (!splitTime(text, local, hasOffset, offset, reason)) {
        return false;
    }
    // The offset is subtracted because local time is UTC plus offset: 14:05+01:00 is 13:05 UTC.
    utc = hasOffset ? civilToSeconds(local) - offset : zone.toUtc(local);
    return true;
}

bool parseSiteLocal(const std::string& text, const SiteZone& zone, CivilTime& local,
                    std::string& reason) {
    bool hasOffset = false;
    int offset = 0;
    if (!splitTime(text, local, hasOffset, offset, reason)) {
        return false;
    }
    // Without an offset the zone is not consulted, so a wall time the site's clock skips is
    // returned as typed, unlike in parseInstant.
    if (hasOffset) {
        const int64_t utc = civilToSeconds(local) - offset;
        local = civilFromSeconds(utc + zone.offsetAt(utc));
    }
    return true;
}

}  // namespace qzttools
