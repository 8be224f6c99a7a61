// A tariff in plain words: what each mode's fields mean for a stay, in the
// order the calculator applies them.
#include <functional>

#include "tariff.h"
#include "tariff_fields.h"

namespace qzttools {

namespace {

// Reads the fields of one tariff by name and words them.
class Words {
public:
    // The mode must have a field table, because the result of modeFields() is dereferenced here.
    // The object keeps references to the tariff and to that table, so both must outlive it;
    // explainTariff() builds it on the stack from its own argument.
    explicit Words(const Tariff& t)
        : m_t(t), m_fields(*tariff::modeFields(t.mode)), m_unit(unitOf(t)) {}

    // The key must name a field of this tariff's mode, since the lookup result is dereferenced. A
    // helper that passes a field name therefore works just for modes whose table has that name.
    long num(const std::string& key) const {
        return tariff::fieldNumber(*tariff::findField(m_fields, key), m_t.block);
    }
    bool on(const std::string& key) const { return num(key) != 0; }
    std::string money(const std::string& key) const { return cash(num(key)); }
    // Takes a count of the tariff's own price units and scales it to hundredths before formatting:
    // a price byte of 25 in a tariff priced in tenths becomes 250 hundredths.
    std::string cash(long units) const { return formatMoney(units * m_unit); }
    // Reads two neighbouring BCD bytes, hour then minute, straight from the block instead of
    // through num(): bytes 0x08 0x30 give "08:30".
    std::string clock(const std::string& key) const {
        const tariff::Field* f = tariff::findField(m_fields, key);
        char text[8];
        std::snprintf(text, sizeof text, "%02d:%02d", fromBcd(m_t.block[f->at]),
                      fromBcd(m_t.block[f->at + 1]));
        return text;
    }
    // Uses the same two-byte BCD layout as clock(), but words it as a length of time: 0x02 0x00
    // gives "2 hours" and 0x01 0x05 gives "1:05 h", the minute padded by hand to two digits.
    std::string span(const std::string& key) const {
        const tariff::Field* f = tariff::findField(m_fields, key);
        int h = fromBcd(m_t.block[f->at]);
        int m = fromBcd(m_t.block[f->at + 1]);
        return m == 0 ? hours(h)
                      : std::to_string(h) + ":" + (m < 10 ? "0" : "") + std::to_string(m) + " h";
    }
    const Bytes& block() const { return m_t.block; }

    static std::string minutes(long n) {
        return std::to_string(n) + (n == 1 ? " minute" : " minutes");
    }
    static std::string hours(long n) { return std::to_string(n) + (n == 1 ? " hour" : " hours"); }
    // A unit of n half-hours (or quarter-hours) in words.
    static std::string units(long n, int minutesEach) {
        // One whole hour comes out as a bare "hour" so that it reads well after "first" and
        // "started". With 30 minutes each, n = 2 gives "hour", 4 gives "2 hours" and 3 gives "90
        // minutes", because 90 is not a multiple of 60. Zero passes the multiple test and gives "0
        // hours".
        long total = n * minutesEach;
        if (total % 60 == 0) {
            return total == 60 ? "hour" : hours(total / 60);
        }
        return minutes(total);
    }
    static std::string per(long n, int minutesEach) {
        std::string u = units(n, minutesEach);
        return u == "hour" ? "started hour" : "started " + u;
    }

    // Sentences come out in the order of the calls, so moving a say() in a mode function moves its
    // line in the result.
    void say(const std::string& sentence) { m_out += sentence + "\n"; }
    std::string text() const { return m_out; }

    // The bcd flag does not change how the number is decoded, which is left to num(); it just adds
    // the remark that the free period stays below one hour. A value of 0 still yields a sentence,
    // unlike in grace().
    void freeMinutes(const std::string& key, bool bcd = false) {
        long f = num(key);
        say(f == 0 ? "no free period"
                   : "first " + minutes(f) + " free" + (bcd ? " (stays below one hour)" : ""));
    }
    // Slice 2 runs from the second start round to the first, so two fields describe the full day:
    // starts of 08:00 and 20:00 give 08:00-20:00 for day and 20:00-08:00 for night.
    void slicesLine(const char* a = "slice1.start", const char* b = "slice2.start") {
        say("slice 1 (day) " + clock(a) + "-" + clock(b) + ", slice 2 (night) " + clock(b) + "-" +
            clock(a));
    }
    // Writes nothing when the value is 0, so a tariff without a grace period has no line about it.
    void grace(const std::string& key) {
        long g = num(key);
        if (g > 0) {
            say("a last part unit of at most " + minutes(g) + " is free");
        }
    }
    void limit(const std::string& key, const std::string& what) {
        say("at most " + money(key) + " " + what);
    }

private:
    // Gives the hundredths in one price unit, with the price scale (0, 1 or 2) as the index: a
    // price byte of 25 stands for 2500, 250 or 25 hundredths. It is static and takes the tariff as
    // a parameter because the constructor calls it while the members are still being set up.
    static long unitOf(const Tariff& t) {
        const long perUnit[3] = {100, 10, 1};
        return perUnit[tariff::priceScale(t.mode, t.block)];
    }

    const Tariff& m_t;
    const tariff::ModeFields& m_fields;
    long m_unit;
    std::string m_out;
};

void mode1(Words& w) {
    w.freeMinutes("free_minutes", true);
    const Bytes& b = w.block();
    bool linear = true;
    // Bytes 1 to 24 hold the price for that many started hours. If each is k times the first, one
    // hourly rate says it all: 5, 10, 15 ... 120 becomes "5 per started hour". One differing byte,
    // such as a flat price from hour 10 on, makes the full list necessary. Since a byte ends at
    // 255, the short form can occur just for a first price of up to 10 units (24 * 10 = 240).
    for (int k = 1; k <= 24; ++k) {
        linear = linear && b[k] == k * b[1];
    }
    if (linear) {
        w.say("then " + w.cash(b[1]) + " per started hour");
    } else {
        std::string list;
        for (int k = 1; k <= 24; ++k) {
            list += (k > 1 ? ", " : "") + w.cash(b[k]);
        }
        w.say("then by started hours 1 to 24: " + list);
    }
    w.say(w.money("day_price") + " per whole day on top");
    w.limit("cap", "for the whole stay");
}

// Words a pair of block bytes: the rule bits at the given index and an amount to add right after
// it. The bits are tested from the lowest up and the first one set wins, so 0x06 is worded as the
// slice before the exit slice. An added amount of 0 is left out. With none of the four low bits
// set the rule is the day price, and the amount is not mentioned.
std::string ruleWords(const Words& w, int byte) {
    uint8_t r = w.block()[byte];
    std::string add = w.block()[byte + 1] ? " + " + w.cash(w.block()[byte + 1]) : "";
    if (r & 0x01) {
        return "free" + add;
    }
    if (r & 0x02) {
        return "the price of the slice before the exit slice" + add;
    }
    if (r & 0x04) {
        return "the price of the exit slice" + add;
    }
    if (r & 0x08) {
        return "the highest slice price" + add;
    }
    return "the day price";
}

void mode2(Words& w) {
    // The value 0xFF in byte 4 marks a tariff with two slices. The loop below then stops at 2, so
    // the slice3 fields are not read.
    bool three = w.block()[4] != 0xFF;
    int n = three ? 3 : 2;
    for (int k = 1; k <= n; ++k) {
        std::string s = "slice" + std::to_string(k) + ".";
        // The last slice ends where the first begins: with n = 3, k = 1, 2, 3 looks up the starts
        // of slices 2, 3, 1; with n = 2, k = 2 goes back to slice 1.
        std::string next = "slice" + std::to_string(k % n + 1) + ".start";
        w.say("slice " + std::to_string(k) + " " + w.clock(s + "start") + "-" + w.clock(next) +
              ": " + w.money(s + "price") + " per stay, " + w.money(s + "short_stay_price") +
              " below " + w.span("short_stay_below") + ", first " +
              Words::minutes(w.num(s + "free_minutes")) + " free");
    }
    w.say("a stay that goes round into its slice again: " + w.money("day_price") +
          " (the day price)");
    // This prefix goes before both outcomes of the threshold test in the next sentence, so the
    // passed slices are added whichever rule applies.
    std::string sum = w.on("options.add_passed_slices") ? "the prices of the slices passed + " : "";
    // The rule pair at byte 20 covers an exit below the threshold, and the pair at byte 22 covers
    // the rest. Stays with whole days use the pairs at 26 and 28 in the same way, except that an
    // option can replace the one at 28 with the plain day price.
    w.say("a stay that crosses slices: " + sum + ruleWords(w, 20) + " below " +
          w.span("overtime_threshold") + " into the exit slice, else " + sum + ruleWords(w, 22));
    w.say("with whole days: " + w.money("day_price") + " per day + " + ruleWords(w, 26) +
          " below the threshold, else " +
          (w.on("options.day_price_whole_days_overtime") ? std::string("the day price")
                                                         : ruleWords(w, 28)));
    if (w.on("options.free_test_crossing")) {
        w.say("the free minutes apply to crossing stays too");
    }
}

void mode3(Words& w) {
    // A calendar-day tariff is fully told by its free minutes and one price, so the function
    // returns before the slices, the day types and the date lists. What follows may assume the
    // switch is off.
    if (w.on("calendar_day.enabled")) {
        w.freeMinutes("free_minutes", true);
        w.say(w.money("calendar_day.price") + " per started day of the stay");
        return;
    }
    w.freeMinutes("free_minutes", true);
    w.slicesLine();
    w.say("working day: first hour " + w.money("working_day.first_hour_slice1") +
          " (entry by day) or " + w.money("working_day.first_hour_slice2") +
          " (entry by night); then " + w.money("working_day.slice1_half_hour") +
          " per started half hour by day and " + w.money("working_day.slice2_hour") +
          " per started hour by night");
    w.say("rest day (Saturday, Sunday, holidays): first hour " + w.money("rest_day.first_hour") +
          ", then " + w.money("rest_day.hour") + " per started hour");
    w.say("whole calendar days between: " + w.money("working_day.whole_day") + " a working day, " +
          w.money("rest_day.whole_day") + " a rest day");
    // Walks a table of three-byte BCD dates (year, month, day) starting at byte `at`. A slot of
    // three zero bytes is empty and skipped wherever it stands, so gaps in the table do no harm.
    // The bytes 0x24 0x05 0x01 give "2024-05-01". A table without dates writes no line.
    auto list = [&](int at, int slots, const char* what) {
        std::string dates;
        for (int i = 0; i < slots; ++i) {
            const uint8_t* d = w.block().data() + at + 3 * i;
            if (d[0] || d[1] || d[2]) {
                char text[16];
                std::snprintf(text, sizeof text, "20%02d-%02d-%02d", fromBcd(d[0]), fromBcd(d[1]),
                              fromBcd(d[2]));
                dates += (dates.empty() ? "" : ", ") + std::string(text);
            }
        }
        if (!dates.empty()) {
            w.say(std::string(what) + ": " + dates);
        }
    };
    // The two tables lie end to end: 10 dates of 3 bytes fill 32 to 61, and 24 dates fill 62 to
    // 133, the last byte of the 134-byte block. A changed slot count must keep to these bounds.
    list(32, 10, "extra working days");
    list(62, 24, "holidays");
}

void mode4(Words& w) {
    w.freeMinutes("free_minutes");
    w.slicesLine();
    // The strings serve as field prefixes and also choose the wording: s[5] is the digit after
    // "slice". The loops in the later modes rely on the same spelling.
    for (const char* s : {"slice1", "slice2"}) {
        std::string k = std::string(s) + ".";
        // Periods and units of this mode count half hours, hence the 30: a first_period of 4 reads
        // "first 2 hours" and a unit of 1 reads "per started 30 minutes".
        w.say(std::string("starting in ") + (s[5] == '1' ? "slice 1" : "slice 2") + ": first " +
              Words::units(w.num(k + "first_period"), 30) + " " + w.money(k + "first_price") +
              ", then " + w.money(k + "unit_price") + " per " + Words::per(w.num(k + "unit"), 30) +
              " (each unit at the price of its slice)");
    }
    w.grace("grace_minutes");
    w.limit("daily_maximum", "per day");
    w.limit("cap", "for the whole stay");
}

void mode5(Words& w) {
    w.freeMinutes("free_minutes");
    w.slicesLine();
    for (const char* s : {"slice1", "slice2"}) {
        std::string k = std::string(s) + ".";
        w.say(std::string(s[5] == '1' ? "slice 1" : "slice 2") + ": " +
              w.money(k + "short_stay_price") + " up to " + w.span(k + "short_stay_up_to") + ", " +
              w.money(k + "long_stay_price") + " for longer");
    }
    // The order of these tests is a precedence. If several rule switches are on, the first match
    // supplies the single sentence: with both three_hour_rule and daily_maximum set, just the
    // three-hour rule is told. The entry-slice and exit-slice switches are looked at last, and
    // with none set the slice with the higher long price decides.
    if (w.on("rules.three_hour_rule")) {
        w.say(
            "three-hour rule: a crossing stay of up to 3 hours costs the slice 1 long price, "
            "a longer one the slice 2 long price");
    } else if (w.on("rules.per_slice_always")) {
        w.say("a crossing stay pays each slice's price for its time in it");
    } else if (w.on("rules.higher_long_price")) {
        w.say("a crossing stay costs the higher long-stay price");
    } else if (w.on("rules.daily_maximum")) {
        w.say("a crossing stay costs the daily maximum");
    } else {
        w.say(std::string("a crossing stay is charged by the rule of the ") +
              (w.on("rules.by_entry_slice")  ? "entry slice"
               : w.on("rules.by_exit_slice") ? "exit slice"
                                             : "slice with the higher long price"));
    }
    w.limit("daily_maximum", "per day, and this per whole day");
}

void mode6(Words& w) {
    w.freeMinutes("free_minutes");
    w.slicesLine();
    for (const char* s : {"slice1", "slice2"}) {
        std::string k = std::string(s) + ".";
        // The unit is stored in whole hours while per() is given 30-minute steps here, hence the
        // factor 2: unit_hours = 3 becomes 6 half hours, worded "started 3 hours".
        w.say(std::string(s[5] == '1' ? "slice 1" : "slice 2") + ": " + w.money(k + "unit_price") +
              " per " + Words::per(2 * w.num(k + "unit_hours"), 30) + ", at most " +
              w.money(k + "maximum") + " (the maximum at once beyond " +
              Words::hours(w.num(k + "hour_limit")) + ")");
    }
    w.grace("grace_minutes");
    w.limit("daily_maximum", "per day, and this per whole day");
}

void mode7(Words& w) {
    w.freeMinutes("free_minutes");
    w.say("first " + Words::units(w.num("first_period"), 30) + " " + w.money("first_price") +
          ", then " + w.money("unit_price") + " per " + Words::per(w.num("unit"), 30));
    w.grace("grace_minutes");
    // A fixed sentence, not read from the block; it tells the reader that the absence of a limit
    // line is intended for this mode.
    w.say("no daily maximum and no cap");
}

void mode8(Words& w) {
    w.freeMinutes("free_minutes");
    // This switch changes what the free minutes do to longer stays: they shorten the stay to be
    // charged instead of just letting short stays go free.
    if (w.on("options.move_entry")) {
        w.say("the free minutes are taken off the start of every stay");
    }
    if (w.on("options.all_slice1")) {
        w.say("the whole stay is charged as slice 1");
    } else {
        w.slicesLine();
    }
    for (const char* s : {"slice1", "slice2"}) {
        std::string k = std::string(s) + ".";
        w.say(std::string(s[5] == '1' ? "slice 1" : "slice 2") + ": first " +
              Words::units(w.num(k + "first_period"), 30) + " " + w.money(k + "first_price") +
              ", then " + w.money(k + "unit_price") + " per " + Words::per(w.num(k + "unit"), 30) +
              ", at most " + w.money(k + "cap"));
    }
    w.grace("grace_minutes");
    w.limit("daily_maximum", "per day, and this per whole day");
    w.limit("cap", "for the whole stay");
}

void mode9(Words& w) {
    w.freeMinutes("free_minutes");
    bool move = w.on("options.move_entry");
    bool inSlices = w.on("options.free_in_slices");
    // The two switches are read together. Moving the entry alone takes the free minutes off the
    // start; with free_in_slices as well, they apply within the slices, and deduct_in_slices then
    // adds its remark. Without move_entry no extra line is written, even if one of the other two
    // is on.
    if (move && !inSlices) {
        w.say("the free minutes are taken off the start of every stay");
    } else if (move && inSlices) {
        w.say(std::string("the free minutes also apply inside each slice") +
              (w.on("options.deduct_in_slices") ? " and are deducted from its time" : ""));
    }
    if (w.on("options.all_slice1")) {
        w.say("the whole stay is charged as slice 1");
    } else {
        w.slicesLine();
    }
    for (const char* s : {"slice1", "slice2"}) {
        // Two scales meet in this sentence: the stage ends are hours, while the stage units count
        // half hours. A stage1_end of 2 with a stage1_unit of 1 reads "up to 2 hours ... per
        // started 30 minutes".
        std::string k = std::string(s) + ".";
        w.say(std::string(s[5] == '1' ? "slice 1" : "slice 2") + ": up to " +
              Words::hours(w.num(k + "stage1_end")) + " " + w.money(k + "stage1_price") + " per " +
              Words::per(w.num(k + "stage1_unit"), 30) + ", up to " +
              Words::hours(w.num(k + "stage2_end")) + " " + w.money(k + "stage2_price") + " per " +
              Words::per(w.num(k + "stage2_unit"), 30) + ", then " + w.money(k + "stage3_price") +
              " per " + Words::per(w.num(k + "stage3_unit"), 30) + "; at most " +
              w.money(k + "cap"));
    }
    if (w.on("options.split_returning")) {
        w.say(
            "a stay that leaves its slice and comes back pays both parts and the other "
            "slice's cap");
    }
    w.grace("grace_minutes");
    w.limit("daily_maximum", "per day, and this per whole day");
}

void mode10(Words& w) {
    // Byte 29 holds the option bits, tested directly here because the wording depends on
    // combinations of them. The clock walk applies when bits 0x01 and 0x08 are both clear.
    long o = w.block()[29];
    bool walk = (o & 0x09) == 0;
    // True when 0x02 and 0x08 are set and 0x01 is clear. Bit 0x08 rules out the walk, so the slice
    // lines below then state their own free minutes: 0x0A words them as free when the stay has no
    // whole day, 0x0E as deducted. With 0x0B the whole stay is slice 1 and the ordinary free
    // period is told instead.
    if ((o & 0x0B) == 0x0A) {
        w.say("no free period for the stay as a whole");
    } else {
        w.freeMinutes("slice1.free_minutes");
        if (o & 0x04) {
            w.say("the free minutes are taken off the start of every stay");
        }
    }
    if (o & 0x01) {
        w.say("the whole stay is charged as slice 1");
    } else {
        w.slicesLine();
    }
    w.say(walk ? "clock walk in quarter-hours: each unit is priced by the slice in which it starts"
               : "each slice is charged for its time by its own quarter-hour tariff");
    for (const char* s : {"slice1", "slice2"}) {
        std::string k = std::string(s) + ".";
        // Periods and units count quarter-hours in this mode, hence 15 rather than 30: a unit of 4
        // reads "per started hour" and a first_period of 2 reads "first 30 minutes".
        std::string line = std::string(s[5] == '1' ? "slice 1" : "slice 2") + ": first " +
                           Words::units(w.num(k + "first_period"), 15) + " " +
                           w.money(k + "first_price") + ", then " + w.money(k + "unit_price") +
                           " per " + Words::per(w.num(k + "unit"), 15);
        // Grace, cap and free minutes per slice are told just outside the clock walk. In the walk,
        // bits 0x02 and 0x10 have no effect on the text.
        if (!walk) {
            line += ", a last part of at most " + Words::minutes(w.num(k + "grace_minutes")) +
                    " free; at most " + w.money(k + "cap");
            if (o & 0x02) {
                line += "; its first " + Words::minutes(w.num(k + "free_minutes")) +
                        ((o & 0x04) ? " are deducted" : " are free when the stay has no whole day");
            }
        }
        w.say(line);
    }
    // The walk has one grace period for the whole stay, taken from the slice 1 field; the slice 2
    // value is not mentioned.
    if (walk) {
        w.say("a last part of at most " + Words::minutes(w.num("slice1.grace_minutes")) +
              " is free");
    } else if (o & 0x10) {
        w.say(
            "a stay that leaves its slice and comes back pays both parts and the other "
            "slice's cap");
    }
    w.limit("daily_maximum", "per day, and this per whole day");
}

}  // namespace

// The mode must be 1 to 10, as it picks both the field table and the entry at mode - 1, and the
// block must have the full size for that mode, since the mode functions index it directly. The
// heading comes first and the price precision last, around the sentences of the mode function,
// which all collect in the same Words object.
std::string explainTariff(const Tariff& t) {
    static const std::function<void(Words&)> modes[10] = {mode1, mode2, mode3, mode4, mode5,
                                                          mode6, mode7, mode8, mode9, mode10};
    Words w(t);
    w.say("mode " + std::to_string(t.mode) + ", " + tariffModeName(t.mode) + ":");
    modes[t.mode - 1](w);
    int d = tariffPriceDecimals(t);
    const char* units[3] = {"whole units", "tenths", "hundredths"};
    w.say(std::string("prices in ") + units[d]);
    return w.text();
}

}  // namespace qzttools
