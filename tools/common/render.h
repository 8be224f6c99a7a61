// Values of a record as people read them: the one rendering shared by qztd's
// API, its CSV export and dashboard, and qztctl.  Raw values stay exact whole
// numbers (uint64_t) or texts; only the text shown is made here, and a search
// term typed in that shown form is read back into the raw value here too.
//
// A field's presentation: `scale` digits after the decimal point (money:
// 1371 with scale 2 is "13.71"), `labels` for codes (2 -> "exit"; a code
// without a label shows its number), and `format` hex (upper case, two digits
// per byte of the field) or decimal.
//
// Times: the collection time is UTC in the store and shown in the site's time
// zone (an IANA name, SiteZone); a bcd_time field is the device's own local
// time and is shown as it is, "YYYY-MM-DD hh:mm:ss".
#ifndef QZT_TOOLS_COMMON_RENDER_H
#define QZT_TOOLS_COMMON_RENDER_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "layout.h"

namespace date {
class time_zone;
}

namespace qzttools {

// The kinds of record field (the `type` of a layout field).
enum class FieldKind {
    Number,     // big-endian unsigned binary, 1 to 8 bytes
    BcdTime,    // YY MM DD hh mm ss (6 bytes), held as "20YY-MM-DDThh:mm:ss"
    BcdAmount,  // packed BCD digits as a whole number (hundredths for a fee)
    Byte,       // one byte as a number
};

enum class NumberFormat { Decimal, Hex };

struct Presentation {
    int scale = 0;                           // digits after the decimal point
    std::map<uint64_t, std::string> labels;  // code -> word
    NumberFormat format = NumberFormat::Decimal;
};

// Which presentation keys a kind of field takes.
bool kindTakesScale(FieldKind kind);   // number, byte, bcd_amount
bool kindTakesLabels(FieldKind kind);  // number, byte
bool kindTakesFormat(FieldKind kind);  // number, byte
// The largest raw value a field of this kind and length can hold.
uint64_t largestValue(FieldKind kind, size_t length);

// A raw field value: none (the record is too short, the bytes do not decode),
// a whole number, or a text (bcd_time).
struct RawValue {
    enum class Type { None, Number, Text };
    Type type = Type::None;
    uint64_t number = 0;
    std::string text;

    static RawValue none() { return RawValue{}; }
    static RawValue of(uint64_t n) { return RawValue{Type::Number, n, {}}; }
    static RawValue of(const std::string& t) { return RawValue{Type::Text, 0, t}; }
};

// 1371, 2 -> "13.71"; 5, 2 -> "0.05"; 7, 0 -> "7".  Negative sums keep a sign.
std::string formatScaled(uint64_t value, int scale);
std::string formatScaled(int64_t value, int scale);

// The display text of a number of a field `length` bytes long.
std::string renderNumber(uint64_t value, size_t length, const Presentation& p);
// The display text of any raw value; "" for none.
std::string renderValue(FieldKind kind, size_t length, const Presentation& p, const RawValue& v);

// Reads a display text back into the raw value it shows: a label, hex in
// either case (format hex), a decimal with at most `scale` digits after the
// point, a plain number, or for bcd_time "YYYY-MM-DD hh:mm:ss" (or with 'T').
// False with a reason naming what the field takes.
bool parseValueText(FieldKind kind, size_t length, const Presentation& p, const std::string& text,
                    RawValue& out, std::string& reason);

// Reads one field of a record (the same decoding qztd stores).
RawValue decodeValue(FieldKind kind, size_t offset, size_t length, const Bytes& record);

// The pass record of the simulated controllers (layout.h) as fields with
// their presentation: how qztctl shows a record, and the example layout of
// qztd's configuration.
struct RecordFieldLook {
    const char* name;
    const char* label;  // for people, in qztctl's text output
    FieldKind kind;
    size_t offset;
    size_t length;
    Presentation presentation;
};
const std::vector<RecordFieldLook>& passRecordFields();

// ---------------------------------------------------------------------------
// The site's time zone.
// ---------------------------------------------------------------------------

class SiteZone {
public:
    // UTC until load() is called.
    SiteZone();
    // The IANA zone `name` ("Europe/Berlin"); "" for the host's ($TZ when it
    // names a zone, else /etc/localtime, else UTC).  False with a reason for
    // a name the zone database does not know.
    bool load(const std::string& name, std::string& reason);
    // The IANA name in force.
    const std::string& name() const { return m_name; }

    // The offset from UTC (seconds) at the instant `utc` (seconds since 1970).
    int offsetAt(int64_t utc) const;
    // The instant of a site-local time: the earlier one when the clock goes
    // back over it, the moment the clock jumps when it is skipped.
    int64_t toUtc(const CivilTime& local) const;
    // "2027-01-02T14:05:00+01:00".
    std::string isoLocal(int64_t utc) const;
    // The store's "2027-01-02T13:05:00.123Z" as isoLocal (seconds cut off);
    // false for a text that is not such a time.
    bool collectedText(const std::string& utcIso, std::string& out) const;

    // Stretches of one offset covering [from, to).
    struct Stretch {
        int64_t begin = 0;
        int64_t end = 0;
        int offset = 0;
    };
    std::vector<Stretch> stretches(int64_t from, int64_t to) const;

private:
    const date::time_zone* m_zone = nullptr;
    std::string m_name = "UTC";
};

// "2027-01-02T13:05:00Z", "...+01:00", "...+0100" (an instant), or without an
// offset (a site-local time); the date alone is its midnight.  False with a
// reason for anything else.
bool parseInstant(const std::string& text, const SiteZone& zone, int64_t& utc, std::string& reason);
// The same text as a site-local wall time (for bcd_time fields): an instant is
// converted into the site zone, a local time is taken as it is.
bool parseSiteLocal(const std::string& text, const SiteZone& zone, CivilTime& local,
                    std::string& reason);
// "2027-01-02T13:05:00.000Z", the store's form of the collection time.
std::string utcIsoText(int64_t utc);
// Seconds since 1970 of the store's "2027-01-02T13:05:00.123Z" (fraction cut).
bool parseUtcIso(const std::string& text, int64_t& utc);
// "+01:00", "-03:30", "+00:00".
std::string offsetText(int offsetSeconds);

}  // namespace qzttools

#endif  // QZT_TOOLS_COMMON_RENDER_H
