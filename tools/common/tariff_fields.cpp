/*
 * Describes the charging-parameter block of modes 1 to 10 as lists of fields and reads single
 * values from a raw block through them. Small builders fill one Field each, mode1 to mode10 gather
 * these into a list per mode, and modeFields builds the ten lists once and hands out pointers into
 * them. priceScale, fieldWidth and fieldNumber then act on a field's kind, offset, mask and count,
 * so a table entry and the code that reads its kind must agree. Entries follow the order of the
 * tariff file, top-level keys first, and not the order of the bytes.
 */
#include "tariff_fields.h"

#include <cstdio>

namespace qzttools {
namespace tariff {

// The index is the bit number in the crossing-rule byte, so bit 2 (0x04) stands for
// "exit_slice_price". Moving an entry changes what existing blocks mean. The extern declaration in
// the header gives this const array external linkage, which it would lack without that include.
const char* const kRuleNames[4] = {"free", "previous_slice_price", "exit_slice_price",
                                   "highest_price"};

namespace {

// Sets only what every field needs. The rest keeps the header's defaults (mask 0xFF, range 0 to
// 255, count 1, empty texts), so the builders below set just what differs.
Field field(const std::string& key, Kind kind, int at) {
    Field f;
    f.key = key;
    f.kind = kind;
    f.at = at;
    return f;
}

// A one-byte price reaches at most 255 of the block's price units. The count stays 1 unless the
// caller raises it, as mode1 does for its hourly list.
Field money(const std::string& key, int at, const std::string& doc, const std::string& limit = "") {
    Field f = field(key, Kind::Money8, at);
    f.doc = doc;
    f.limit = limit;
    return f;
}

// Covers bytes `at` and `at` + 1, so no other field may start at `at` + 1. The daily maximums and
// whole-stay caps pass a `limit`; the per-slice caps of modes 8 to 10 leave it empty and so are
// not marked on plots.
Field money16(const std::string& key, int at, const std::string& doc,
              const std::string& limit = "") {
    Field f = field(key, Kind::Money16, at);
    f.doc = doc;
    f.limit = limit;
    return f;
}

Field count(const std::string& key, int at, int lo, int hi, const std::string& doc) {
    Field f = field(key, Kind::Count8, at);
    f.lo = lo;
    f.hi = hi;
    f.doc = doc;
    return f;
}

// The byte holds two decimal digits, so 0x45 reads as 45 and not as 69, and `hi` has no use above
// 99.
Field bcd(const std::string& key, int at, int lo, int hi, const std::string& doc) {
    Field f = field(key, Kind::Bcd8, at);
    f.lo = lo;
    f.hi = hi;
    f.doc = doc;
    return f;
}

// The default mask suits kinds that ignore it. A Scale1 field must pass its own bit, because
// priceScale tests the byte against the mask and with 0xFF any other switch set in that byte would
// read as tenths. Scale2 needs none, since priceScale takes the two low bits itself.
Field of(Kind kind, const std::string& key, int at, const std::string& doc, int mask = 0xFF) {
    Field f = field(key, kind, at);
    f.mask = mask;
    f.doc = doc;
    return f;
}

// Several switches can share one byte, each with its own mask. fieldNumber returns 0 or 1 wherever
// the bit sits, so a caller never needs to shift.
Field bit(const std::string& key, int at, int mask, const std::string& doc) {
    return of(Kind::Bit, key, at, doc, mask);
}

// `slots` counts dates, not bytes: fieldWidth multiplies by 3, so 10 slots cover 30 bytes.
Field dates(const std::string& key, int at, int slots, const std::string& doc) {
    Field f = field(key, Kind::Dates, at);
    f.count = slots;
    f.doc = doc;
    return f;
}

// The two slice starts at bytes `at` and `at` + 2 (modes 3 to 10).
void slices(std::vector<Field>& v, int at) {
    v.push_back(of(Kind::Clock, "slice1.start", at, "start of slice 1 (day)"));
    // Each start takes two bytes. With `at` = 1 slice 1 has bytes 1 and 2, slice 2 has bytes 3 and
    // 4, and the mode's own slice values can begin at byte 5.
    v.push_back(of(Kind::Clock, "slice2.start", at + 2, "start of slice 2 (night)"));
}

ModeFields mode1() {
    Field hours = money("hour_prices", 1, "price of a stay of 1, 2, ... 24 started hours");
    // Turns the single price into a list of 24, one byte per started hour, in bytes 1 to 24. The
    // day price follows directly at byte 25, so the count cannot grow without moving the fields
    // behind it.
    hours.count = 24;
    return {
        1,
        "hourly table",
        {bcd("free_minutes", 0, 0, 99, "free minutes for a stay shorter than one hour"), hours,
         money("day_price", 25, "price per whole day"),
         money16("cap", 26, "at most this for the whole stay", "cap"),
         of(Kind::Scale2, "format.scale", 28, "prices in \"units\", \"tenths\", \"hundredths\""),
         bit("format.round_down_to_tenths", 28, 0x04, "round the amount down to tenths"),
         bit("format.round_down_to_units", 28, 0x08, "round the amount down to whole units")}};
}

// The block stores this mode by column (the starts, then the free minutes, the prices and the
// short prices), while the file lists it by slice. The loop turns one into the other by adding the
// slice number to a column base.
ModeFields mode2() {
    std::vector<Field> v = {
        money("day_price", 12, "price of a stay that goes round into its slice again, per day"),
        of(Kind::Span, "short_stay_below", 13, "a stay shorter than this costs the short price"),
        of(Kind::Span, "overtime_threshold", 18, "how far into the exit slice counts as overtime"),
    };
    for (int k = 1; k <= 3; ++k) {
        std::string s = "slice" + std::to_string(k) + ".";
        // Starts are two bytes wide, hence the step of 2: slice 1 at byte 0, slice 2 at byte 2,
        // slice 3 at byte 4. Only the third may be "none", which is how a tariff with two slices
        // is written.
        v.push_back(k < 3 ? of(Kind::Clock, s + "start", 2 * (k - 1), "start of the slice")
                          : of(Kind::ClockOrNone, s + "start", 4,
                               "start of the slice, or \"none\" for two slices"));
        // The base is one below the column's first byte because k starts at 1: the free minutes of
        // slices 1 to 3 are bytes 6, 7 and 8.
        v.push_back(count(s + "free_minutes", 5 + k, 0, 255, "free minutes, entry in the slice"));
        v.push_back(money(s + "price", 8 + k, "price of a stay in the slice"));
        v.push_back(money(s + "short_stay_price", 14 + k, "price of a short stay"));
    }
    const char* names[4][2] = {{"below_overtime", "no whole day, below the overtime threshold"},
                               {"overtime", "no whole day, overtime threshold met"},
                               {"whole_days_below_overtime", "whole days, below the threshold"},
                               {"whole_days_overtime", "whole days, threshold met"}};
    // Offsets of the rule bytes, in the order of `names`. They are written out because the step is
    // not even: the pairs with whole days start at 26, not at 24.
    const int at[4] = {20, 22, 26, 28};
    for (int i = 0; i < 4; ++i) {
        std::string k = std::string("crossing.") + names[i][0];
        // The rule byte and the amount added to its price are neighbours, for example bytes 20 and
        // 21. fieldNumber returns the whole byte for a Rule, so a reader has to pick out the low
        // four bits itself.
        v.push_back(of(Kind::Rule, k + "_rule", at[i], std::string("rule: ") + names[i][1]));
        v.push_back(money(k + "_add", at[i] + 1, "added to the rule's price"));
    }
    v.push_back(bit("options.free_test_crossing", 30, 0x01, "free minutes for crossing stays"));
    v.push_back(bit("options.add_passed_slices", 30, 0x04, "add the prices of slices passed"));
    v.push_back(
        bit("options.day_price_whole_days_overtime", 30, 0x08, "whole days + overtime: day price"));
    // The scale bit shares byte 30 with the three options above, so it is 0x10 here and not the
    // 0x01 of modes 3 to 9.
    v.push_back(of(Kind::Scale1, "format.scale", 30, "prices in \"units\" or \"tenths\"", 0x10));
    return {2, "up to three slices with flat prices", v};
}

// Keys are grouped by kind of day although their bytes interleave: the rest day's first hour at
// byte 9 lies between working-day prices at 7 and 11. The date lists adjoin, with 10 slots in
// bytes 32 to 61 and 24 slots in bytes 62 to 133, so a change to the first count shifts the second
// list.
ModeFields mode3() {
    std::vector<Field> v = {bcd("free_minutes", 0, 0, 99, "free minutes, stays below one hour")};
    slices(v, 1);
    std::vector<Field> rest = {
        money16("working_day.first_hour_slice1", 5, "first hour, entry in slice 1"),
        money16("working_day.first_hour_slice2", 7, "first hour, entry in slice 2"),
        money("working_day.slice1_half_hour", 11, "then per half hour in slice 1"),
        money("working_day.slice2_hour", 12, "then per hour in slice 2"),
        money16("working_day.whole_day", 14, "a whole working day"),
        money16("rest_day.first_hour", 9, "first hour on a rest day"),
        money("rest_day.hour", 13, "then per hour"),
        money16("rest_day.whole_day", 16, "a whole rest day"),
        bit("calendar_day.enabled", 21, 0x02, "charge per calendar day instead"),
        money("calendar_day.price", 20, "price per calendar day"),
        dates("calendar.extra_working_days", 32, 10, "rest days that count as working days"),
        dates("calendar.holidays", 62, 24, "working days that count as rest days"),
        of(Kind::Scale1, "format.scale", 21, "prices in \"units\" or \"tenths\"", 0x01),
    };
    v.insert(v.end(), rest.begin(), rest.end());
    return {3, "working days and rest days", v};
}

// The slice starts are written out instead of added through slices(), which keeps each start at
// the head of its own slice's entries. Units have a lower bound of 1 here and in mode 7, while
// modes 8 to 10 also admit 0.
ModeFields mode4() {
    std::vector<Field> v = {
        count("free_minutes", 0, 0, 255, "free minutes"),
        bcd("grace_minutes", 10, 0, 99, "a last part unit up to this is free"),
        money16("daily_maximum", 16, "at most this per day", "daily maximum"),
        money16("cap", 18, "at most this for the whole stay", "cap"),
        of(Kind::Clock, "slice1.start", 2, "start of slice 1 (day)"),
        count("slice1.first_period", 6, 0, 255, "first period, in half-hours"),
        money("slice1.first_price", 7, "price of the first period"),
        count("slice1.unit", 8, 1, 255, "then units of this many half-hours"),
        money("slice1.unit_price", 9, "price per unit"),
        of(Kind::Clock, "slice2.start", 4, "start of slice 2 (night)"),
        count("slice2.first_period", 11, 0, 255, "first period, in half-hours"),
        money("slice2.first_price", 12, "price of the first period"),
        count("slice2.unit", 13, 1, 255, "then units of this many half-hours"),
        money("slice2.unit_price", 14, "price per unit"),
        of(Kind::Scale1, "format.scale", 20, "prices in \"units\" or \"tenths\"", 0x01),
    };
    return {4, "half-hour clock walk", v};
}

// The six crossing rules are separate bits of byte 15 and the table does not exclude setting
// several, so which one wins is up to the code that evaluates them.
ModeFields mode5() {
    std::vector<Field> v = {
        count("free_minutes", 0, 0, 255, "free minutes"),
        money16("daily_maximum", 7, "at most this per day", "daily maximum"),
    };
    slices(v, 1);
    std::vector<Field> rest = {
        money("slice1.long_stay_price", 5, "a stay longer than the threshold"),
        of(Kind::Span, "slice1.short_stay_up_to", 9, "threshold of a short stay"),
        money("slice1.short_stay_price", 11, "a stay up to the threshold"),
        money("slice2.long_stay_price", 6, "a stay longer than the threshold"),
        of(Kind::Span, "slice2.short_stay_up_to", 12, "threshold of a short stay"),
        money("slice2.short_stay_price", 14, "a stay up to the threshold"),
        bit("rules.per_slice_always", 15, 0x01, "always the sum of per-slice prices"),
        bit("rules.by_entry_slice", 15, 0x02, "crossing stay: the entry slice's rule"),
        bit("rules.by_exit_slice", 15, 0x04, "crossing stay: the exit slice's rule"),
        bit("rules.higher_long_price", 15, 0x10, "crossing stay: the higher long price"),
        bit("rules.daily_maximum", 15, 0x20, "crossing stay: the daily maximum"),
        bit("rules.three_hour_rule", 15, 0x40, "the three-hour rule (overrides the others)"),
        of(Kind::Scale1, "format.scale", 16, "prices in \"units\" or \"tenths\"", 0x01),
    };
    v.insert(v.end(), rest.begin(), rest.end());
    return {5, "two slices with flat prices", v};
}

ModeFields mode6() {
    std::vector<Field> v = {
        count("free_minutes", 0, 0, 255, "free minutes"),
        bcd("grace_minutes", 13, 0, 99, "a last part hour up to this is free"),
        money16("daily_maximum", 14, "at most this per day", "daily maximum"),
    };
    slices(v, 1);
    for (int k = 1; k <= 2; ++k) {
        std::string s = "slice" + std::to_string(k) + ".";
        // Each slice has a group of four single bytes: 5 to 8 for slice 1 and 9 to 12 for slice 2,
        // followed by the grace minutes at byte 13.
        int at = k == 1 ? 5 : 9;
        v.push_back(bcd(s + "hour_limit", at, 0, 99, "longer than this many hours: the maximum"));
        v.push_back(bcd(s + "unit_hours", at + 1, 1, 99, "units of this many hours"));
        v.push_back(money(s + "unit_price", at + 2, "price per unit"));
        v.push_back(money(s + "maximum", at + 3, "at most this in the slice"));
    }
    v.push_back(of(Kind::Scale1, "format.scale", 17, "prices in \"units\" or \"tenths\"", 0x01));
    return {6, "hour units per slice", v};
}

ModeFields mode7() {
    return {7,
            "single rate",
            {count("free_minutes", 0, 0, 255, "free minutes"),
             count("first_period", 1, 0, 255, "first period, in half-hours"),
             money("first_price", 2, "price of the first period"),
             count("unit", 3, 1, 255, "then units of this many half-hours"),
             money("unit_price", 4, "price per unit"),
             bcd("grace_minutes", 5, 0, 99, "a last part unit up to this is free"),
             of(Kind::Scale1, "format.scale", 6, "prices in \"units\" or \"tenths\"", 0x01)}};
}

ModeFields mode8() {
    std::vector<Field> v = {
        count("free_minutes", 0, 0, 255, "free minutes"),
        bcd("grace_minutes", 17, 0, 99, "a last part unit up to this is free"),
        money16("daily_maximum", 18, "at most this per day", "daily maximum"),
        money16("cap", 20, "at most this for the whole stay", "cap"),
    };
    slices(v, 1);
    for (int k = 1; k <= 2; ++k) {
        std::string s = "slice" + std::to_string(k) + ".";
        // A group is six bytes long, four single bytes and a two-byte cap, so slice 1 covers 5 to
        // 10 and slice 2 covers 11 to 16.
        int at = k == 1 ? 5 : 11;
        v.push_back(count(s + "first_period", at, 0, 255, "first period, in half-hours"));
        v.push_back(money(s + "first_price", at + 1, "price of the first period"));
        v.push_back(count(s + "unit", at + 2, 0, 255, "then units of this many half-hours"));
        v.push_back(money(s + "unit_price", at + 3, "price per unit"));
        v.push_back(money16(s + "cap", at + 4, "at most this in the slice"));
    }
    std::vector<Field> rest = {
        bit("options.slice1_no_first_period_with_days", 22, 0x01,
            "no first period in slice 1 "
            "when the stay has whole days"),
        bit("options.slice2_no_first_period_with_days", 22, 0x02, "the same for slice 2"),
        bit("options.move_entry", 22, 0x04, "move the entry later by the free minutes"),
        bit("options.all_slice1", 22, 0x08, "count the whole stay as slice 1"),
        of(Kind::Scale1, "format.scale", 23, "prices in \"units\" or \"tenths\"", 0x01),
    };
    v.insert(v.end(), rest.begin(), rest.end());
    return {8, "half-hour units per slice", v};
}

ModeFields mode9() {
    std::vector<Field> v = {
        count("free_minutes", 0, 0, 255, "free minutes"),
        bcd("grace_minutes", 25, 0, 99, "a last part unit up to this is free"),
        money16("daily_maximum", 26, "at most this per day", "daily maximum"),
    };
    slices(v, 1);
    for (int k = 1; k <= 2; ++k) {
        std::string s = "slice" + std::to_string(k) + ".";
        // Ten bytes per slice: the eight stage values, then the two-byte cap at `at` + 8. Slice 1
        // ends at byte 14 and slice 2 at byte 24, just before the grace minutes.
        int at = k == 1 ? 5 : 15;
        v.push_back(count(s + "stage1_end", at, 0, 255, "stage 1 ends after this many hours"));
        v.push_back(count(s + "stage1_unit", at + 1, 0, 255, "stage 1 unit, in half-hours"));
        v.push_back(money(s + "stage1_price", at + 2, "stage 1 price per unit"));
        v.push_back(count(s + "stage2_end", at + 3, 0, 255, "stage 2 ends after this many hours"));
        v.push_back(count(s + "stage2_unit", at + 4, 0, 255, "stage 2 unit, in half-hours"));
        v.push_back(money(s + "stage2_price", at + 5, "stage 2 price per unit"));
        v.push_back(count(s + "stage3_unit", at + 6, 0, 255, "stage 3 unit, in half-hours"));
        v.push_back(money(s + "stage3_price", at + 7, "stage 3 price per unit"));
        v.push_back(money16(s + "cap", at + 8, "at most this in the slice"));
    }
    std::vector<Field> rest = {
        bit("options.all_slice1", 28, 0x01, "count the whole stay as slice 1"),
        bit("options.move_entry", 28, 0x02,
            "move the entry later by the free minutes (alone), or with free_in_slices"),
        bit("options.free_in_slices", 28, 0x04, "with move_entry: free minutes in each slice"),
        bit("options.deduct_in_slices", 28, 0x08, "with both: free minutes also deducted"),
        bit("options.split_returning", 28, 0x10, "split the entry slice of a returning stay"),
        of(Kind::Scale1, "format.scale", 29, "prices in \"units\" or \"tenths\"", 0x01),
    };
    v.insert(v.end(), rest.begin(), rest.end());
    return {9, "three-stage half-hour tariff per slice", v};
}

// "grace_minutes_binary" changes how both slices' grace bytes read, which is why those use the
// kind Grace10. Its bit lies in byte 30 beside the scale and the rounding switches, while byte 29
// is filled by the eight options.
ModeFields mode10() {
    std::vector<Field> v = {
        money16("daily_maximum", 25, "at most this per day", "daily maximum"),
        bit("grace_minutes_binary", 30, 0x10, "grace minutes are binary, not BCD"),
    };
    slices(v, 1);
    for (int k = 1; k <= 2; ++k) {
        std::string s = "slice" + std::to_string(k) + ".";
        // Both prices are two bytes wide, so the offsets skip after them: first price at `at` + 2,
        // unit at `at` + 4, unit price at `at` + 5, grace at `at` + 7. For slice 1 that is 7, 9,
        // 10 and 12.
        int at = k == 1 ? 5 : 15;
        v.push_back(count(s + "free_minutes", at, 0, 255, "free minutes of the tariff"));
        v.push_back(count(s + "first_period", at + 1, 0, 255, "first period, in quarter-hours"));
        v.push_back(money16(s + "first_price", at + 2, "price of the first period"));
        v.push_back(count(s + "unit", at + 4, 0, 255, "then units of this many quarter-hours"));
        v.push_back(money16(s + "unit_price", at + 5, "price per unit"));
        v.push_back(
            of(Kind::Grace10, s + "grace_minutes", at + 7, "a last part up to this is free"));
        v.push_back(money16(s + "cap", at + 8, "at most this in the slice"));
    }
    std::vector<Field> rest = {
        bit("options.all_slice1", 29, 0x01, "count the whole stay as slice 1"),
        bit("options.free_test", 29, 0x02, "free-minute test inside each tariff"),
        bit("options.move_entry", 29, 0x04, "move the entry (with free_test: deduct in tariffs)"),
        bit("options.per_slice_tariffs", 29, 0x08, "per-slice tariffs instead of the clock walk"),
        bit("options.split_returning", 29, 0x10, "split the entry slice of a returning stay"),
        bit("options.split_only_both", 29, 0x20,
            "with per_slice_tariffs: split only when both "
            "slices have time"),
        bit("options.slice1_no_first_period_with_days", 29, 0x40,
            "no first period in slice 1 when the stay has whole days"),
        bit("options.slice2_no_first_period_with_days", 29, 0x80, "the same for slice 2"),
        of(Kind::Scale2, "format.scale", 30, "prices in \"units\", \"tenths\", \"hundredths\""),
        bit("format.round_down_to_tenths", 30, 0x04, "round the amount down to tenths"),
        bit("format.round_down_to_units", 30, 0x08, "round the amount down to whole units"),
    };
    v.insert(v.end(), rest.begin(), rest.end());
    return {10, "quarter-hour tariffs", v};
}

}  // namespace

const ModeFields* modeFields(int mode) {
    // Built on the first call and not changed afterwards, so the returned pointers, and field
    // pointers taken from them, stay valid while the program runs. The lists must stand in mode
    // order because the lookup below uses mode - 1 as the index.
    static const std::vector<ModeFields> all = {mode1(), mode2(), mode3(), mode4(), mode5(),
                                                mode6(), mode7(), mode8(), mode9(), mode10()};
    return mode >= 1 && mode <= 10 ? &all[mode - 1] : nullptr;
}

// The mode must be 1 to 10, since the result of modeFields is used without a null test, and the
// block must reach the scale byte. The result also serves as the number of decimals for moneyText.
int priceScale(int mode, const Bytes& block) {
    const ModeFields* m = modeFields(mode);
    for (const Field& f : m->fields) {
        if (f.kind == Kind::Scale1) {
            return (block[f.at] & f.mask) ? 1 : 0;
        }
        if (f.kind == Kind::Scale2) {
            // Both 2 and 3 mean hundredths. A byte of 0x07 gives 3 after masking and returns 2;
            // its 0x04 is a rounding switch and has no effect here.
            int s = block[f.at] & 0x03;
            return s >= 2 ? 2 : s;
        }
    }
    return 0;
}

int fieldWidth(const Field& f) {
    switch (f.kind) {
        case Kind::Money16:
        case Kind::Clock:
        case Kind::ClockOrNone:
        case Kind::Span:
            return 2;
        case Kind::Money8:
            // The count is the number of one-byte prices, so a plain price gives 1 and the hourly
            // list of mode 1 gives 24.
            return f.count;
        case Kind::Dates:
            return 3 * f.count;
        default:
            return 1;
    }
}

// Reads only the first value of a list and only the first byte of a clock, span or date. The block
// must hold all bytes of the field, and byte 30 as well for Grace10.
long fieldNumber(const Field& f, const Bytes& block) {
    uint8_t b = block[f.at];
    switch (f.kind) {
        case Kind::Money16:
            // The high byte comes first: 0x01 0x2C gives 256 + 44 = 300.
            return (b << 8) | block[f.at + 1];
        case Kind::Bcd8:
            return fromBcd(b);
        case Kind::Grace10:
            // The same byte 0x15 means 21 minutes with the bit set and 15 without it. Byte 30 has
            // this meaning in mode 10 only, so the kind must not be used for another mode.
            return (block[30] & 0x10) ? b : fromBcd(b);
        case Kind::Bit:
            return (b & f.mask) ? 1 : 0;
        default:
            return b;
    }
}

// Keys are compared exactly, including the dotted prefix. The pointer points into `m` and is valid
// only as long as that list is.
const Field* findField(const ModeFields& m, const std::string& key) {
    for (const Field& f : m.fields) {
        if (f.key == key) {
            return &f;
        }
    }
    return nullptr;
}

std::string moneyText(long units, int decimals) {
    if (decimals == 0) {
        return std::to_string(units);
    }
    long div = decimals == 1 ? 10 : 100;
    char text[32];
    // The remainder is padded with zeros to the number of decimals. With 2 decimals, 1205 gives 12
    // and 5 and prints as "12.05"; without the padding it would read "12.5".
    std::snprintf(text, sizeof text, "%ld.%0*ld", units / div, decimals, units % div);
    return text;
}

}  // namespace tariff
}  // namespace qzttools
