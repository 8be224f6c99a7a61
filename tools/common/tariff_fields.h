// The fields of the tariff file of each charging mode: where each sits in the
// charging-parameter block and how its bytes read.  Internal to the tariff
// model (tariff.cpp, tariff_explain.cpp).
#ifndef QZT_TOOLS_COMMON_TARIFF_FIELDS_H
#define QZT_TOOLS_COMMON_TARIFF_FIELDS_H

#include <cstdint>
#include <string>
#include <vector>

#include "layout.h"

namespace qzttools {
namespace tariff {

enum class Kind {
    Money8,       // one byte, a price in the block's price unit
    Money16,      // two bytes big-endian, a price
    Count8,       // one byte, a binary number (minutes, units, hours)
    Bcd8,         // one BCD byte read as a number 0-99
    Grace10,      // mode 10 grace minutes: BCD, or binary when byte 30 has bit 4
    Clock,        // BCD hh mm, a time of day "hh:mm"
    ClockOrNone,  // as Clock; hh = 0xFF means "none" (mm is then not read)
    Span,         // BCD hh mm, a length "h:mm" (hours 0-99)
    Bit,          // one bit of a byte, a switch
    Rule,         // the low four bits of a crossing-rule byte, a list of names
    Scale1,       // one bit of a byte: prices in units (clear) or tenths (set)
    Scale2,       // bits 0-1 of a byte: units, tenths, hundredths (2 or 3)
    Dates,        // a list of BCD dates YY MM DD; 00 00 00 is an empty slot
};

struct Field {
    std::string key;  // dotted name in the file: "slice1.unit"
    Kind kind = Kind::Count8;
    int at = 0;            // first byte in the block
    int mask = 0xFF;       // Bit, Scale1: the bit
    int lo = 0, hi = 255;  // Count8, Bcd8: the allowed values
    int count = 1;         // Money8: a list of `count` prices; Dates: slots
    std::string doc;       // one line shown as a comment by `show`
    std::string limit;     // "cap" or "daily maximum": marked on plots
};

struct ModeFields {
    int mode;
    const char* name;
    std::vector<Field> fields;  // top-level fields first, then by table
};

// The fields of a mode 1-10; null outside.
const ModeFields* modeFields(int mode);

// The names of the bits 0-3 of a crossing-rule byte (mode 2), in the order the
// calculator tests them.
extern const char* const kRuleNames[4];

// The scale of the block's prices: 0 units, 1 tenths, 2 hundredths.
int priceScale(int mode, const Bytes& block);

// Bytes a field covers.
int fieldWidth(const Field& f);

// The value of a field as the calculator reads it: Money/Count/Bcd8 as
// numbers, Bit as 0/1; other kinds are read by the caller.
long fieldNumber(const Field& f, const Bytes& block);
const Field* findField(const ModeFields& m, const std::string& key);

// A price in the block's unit as currency text: 25 with 1 decimal is "2.5".
std::string moneyText(long units, int decimals);

}  // namespace tariff
}  // namespace qzttools

#endif  // QZT_TOOLS_COMMON_TARIFF_FIELDS_H
