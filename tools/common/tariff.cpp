/*
 * Translates both ways between a tariff's TOML text and the byte block that CalMoney() takes, led
 * by a table of fields for each mode. Compiling parses the text, checks the mode, refuses keys the
 * mode does not have, fills a zeroed block field by field, and finally lets the calculator itself
 * try the result. Showing walks the same field table over a block and prints values in forms the
 * compiler reads back. A change to how one field kind is stored therefore has to be made alike in
 * Compiler::field(), showValue() and tariffKeptBits(). The fee and limit functions at the end work
 * on a compiled Tariff.
 */
#include "tariff.h"

#include <qztsdk/calmoney.h>
#include <toml++/toml.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "tariff_fields.h"

namespace qzttools {

using tariff::Field;
using tariff::Kind;
using tariff::ModeFields;

namespace {

std::string quoted(const std::string& s) {
    return "\"" + s + "\"";
}

// Writes the bytes in the form rawBytes() reads back, so a value with no readable form survives a
// round trip. The caller makes sure that `width` bytes exist from `at` on.
std::string rawText(const Bytes& block, int at, int width) {
    return quoted("0x" + toHex(block.data() + at, width));
}

// What a node holds, for error messages.
std::string typeName(const toml::node& n) {
    switch (n.type()) {
        case toml::node_type::string:
            return "a string";
        case toml::node_type::integer:
            return "an integer";
        case toml::node_type::floating_point:
            return "a number with decimals";
        case toml::node_type::boolean:
            return "true or false";
        case toml::node_type::array:
            return "a list";
        case toml::node_type::table:
            return "a table";
        default:
            return "a date or time";
    }
}

// Strings keep their quotes so that an error tells "5" from 5. A list or a table is named by its
// type instead of being printed in full.
std::string valueText(const toml::node& n) {
    std::ostringstream s;
    if (const auto* str = n.as_string()) {
        return quoted(str->get());
    }
    if (n.is_value()) {
        n.visit([&](auto&& v) { s << v; });
        return s.str();
    }
    return typeName(n);
}

// "0x...." of exactly `width` bytes; false when the text is not such.
bool rawBytes(const toml::node& n, size_t width, Bytes& out) {
    const auto* s = n.as_string();
    if (s == nullptr || s->get().size() < 2 || s->get()[0] != '0' ||
        (s->get()[1] != 'x' && s->get()[1] != 'X')) {
        return false;
    }
    return fromHex(s->get().substr(2), out) && out.size() == width;
}

// "hh:mm" with hh up to maxHour and mm 00-59.
bool parseClock(const std::string& text, int maxHour, int& h, int& m) {
    size_t colon = text.find(':');
    // The hour has one or two digits and the minute exactly two: "8:05" passes (colon at 1, size
    // 4), while "8:5" fails because its size is 3 and not 4.
    if (colon == std::string::npos || colon == 0 || colon > 2 || text.size() != colon + 3) {
        return false;
    }
    // With digits alone on both sides of the first colon, std::stoi below can neither throw nor
    // accept a sign or a space. A second colon is refused here as well.
    for (size_t i = 0; i < text.size(); ++i) {
        if (i != colon && (text[i] < '0' || text[i] > '9')) {
            return false;
        }
    }
    h = std::stoi(text.substr(0, colon));
    m = std::stoi(text.substr(colon + 1));
    return h <= maxHour && m <= 59;
}

// Callers check the bytes with isClock() first, which bounds the text at "99:59" and so keeps it
// within the buffer.
std::string clockText(uint8_t hh, uint8_t mm, bool twoDigitHour) {
    char text[8];
    std::snprintf(text, sizeof text, twoDigitHour ? "%02d:%02d" : "%d:%02d", fromBcd(hh),
                  fromBcd(mm));
    return text;
}

bool isClock(uint8_t hh, uint8_t mm, int maxHour) {
    // The BCD tests come before the ranges because fromBcd() yields a number for a byte that is
    // not BCD too, and that number could fall within the limits.
    return isBcd(hh) && isBcd(mm) && fromBcd(hh) <= maxHour && fromBcd(mm) <= 59;
}

// Reads three BCD bytes: year within 2000-2099, month, day. The calendar check also turns down
// days that a month does not have, such as 30 February.
bool isDate(const uint8_t* d) {
    if (!isBcd(d[0]) || !isBcd(d[1]) || !isBcd(d[2])) {
        return false;
    }
    CivilTime t;
    t.year = 2000 + fromBcd(d[0]);
    t.month = fromBcd(d[1]);
    t.day = fromBcd(d[2]);
    return isValidCivil(t);
}

// Compiles the fields of one mode from a parsed file into a block.
class Compiler {
public:
    // The block starts as zeros, and that matters: switches, rules and scales are ORed in, and a
    // switch or date that is not given simply leaves its zero bits.
    Compiler(const ModeFields& m, const toml::table& file)
        : m_mode(m), m_file(file), m_block(tariffBlockSize(m.mode), 0) {}

    // Three passes, since the stored form of some fields depends on others: scale, then the grace
    // switch, then the rest. Missing fields are refused before any value is looked at, so errors
    // about values appear once the file is complete.
    Bytes run() {
        refuseMissingFields();
        // The scale first: every price is read in its unit.
        for (const Field& f : m_mode.fields) {
            if (f.kind == Kind::Scale1 || f.kind == Kind::Scale2) {
                field(f);
            }
        }
        // Must follow the scale pass, because it reads the bits just written. With the initial 0
        // still in place, a price of 2.5 would be refused instead of being stored as 25 tenths.
        m_decimals = tariff::priceScale(m_mode.mode, m_block);
        // Mode 10 reads its grace minutes as binary or BCD by this switch.
        if (const Field* g = tariff::findField(m_mode, "grace_minutes_binary")) {
            field(*g);
        }
        for (const Field& f : m_mode.fields) {
            if (f.kind != Kind::Scale1 && f.kind != Kind::Scale2 &&
                f.key != "grace_minutes_binary") {
                field(f);
            }
        }
        return m_block;
    }

private:
    // Every missing field at once, in the order of the mode's fields: a file
    // written from scratch is mended in one go.
    void refuseMissingFields() {
        std::string first;
        std::string message;
        for (const Field& f : m_mode.fields) {
            // Switches and date lists may be left out, matching the early return in field().
            if (f.kind == Kind::Bit || f.kind == Kind::Dates ||
                m_file.at_path(f.key).node() != nullptr) {
                continue;
            }
            if (first.empty()) {
                first = f.key;
                message = "missing (" + f.doc + ")";
            } else {
                message += "; " + f.key + ": missing (" + f.doc + ")";
            }
        }
        if (!first.empty()) {
            throw TariffError(first, message);
        }
    }

    // Callers carry on after a failed check as if it had passed, for instance by using the array
    // pointer in moneyList(), so this must never return.
    [[noreturn]] void fail(const Field& f, const std::string& message) {
        throw TariffError(f.key, message);
    }

    // Looks the field up by its dotted key, takes raw hex where the kind allows it, and otherwise
    // converts by kind. Prices depend on m_decimals and Grace10 on byte 30, so both have to be
    // settled by run() before such fields arrive here.
    void field(const Field& f) {
        const toml::node* n = m_file.at_path(f.key).node();
        if (n == nullptr) {
            if (f.kind == Kind::Bit || f.kind == Kind::Dates) {
                return;  // a switch is off and a calendar empty unless given
            }
            fail(f, "missing (" + f.doc + ")");
        }
        Bytes raw;
        // These are the kinds that showValue() may print as raw hex; dates have their own raw
        // form, handled in dateList(). A new raw form in showValue() needs its kind added here, or
        // the shown text would not compile.
        bool rawAllowed = f.kind == Kind::Bcd8 || f.kind == Kind::Grace10 ||
                          f.kind == Kind::Clock || f.kind == Kind::ClockOrNone ||
                          f.kind == Kind::Span;
        if (rawAllowed && rawBytes(*n, tariff::fieldWidth(f), raw)) {
            // Raw bytes go in unchecked by the field's range, which lets a shown block come back
            // bit for bit.
            std::copy(raw.begin(), raw.end(), m_block.begin() + f.at);
            return;
        }
        switch (f.kind) {
            case Kind::Money8:
                if (f.count > 1) {
                    moneyList(f, *n);
                } else {
                    m_block[f.at] = static_cast<uint8_t>(money(f, *n, 255));
                }
                break;
            case Kind::Money16: {
                // Stored high byte first: 300 units become 01 2C.
                long v = money(f, *n, 65535);
                m_block[f.at] = static_cast<uint8_t>(v >> 8);
                m_block[f.at + 1] = static_cast<uint8_t>(v);
                break;
            }
            case Kind::Count8:
                // The cast does not check anything, so the limits in the field table must stay
                // within 0-255 here, and within 0-99 for the BCD kind below.
                m_block[f.at] = static_cast<uint8_t>(integer(f, *n, f.lo, f.hi));
                break;
            case Kind::Bcd8:
                m_block[f.at] = toBcd(static_cast<int>(integer(f, *n, f.lo, f.hi)));
                break;
            case Kind::Grace10:
                // The same number is stored differently by this switch: 60 minutes are 0x3C in
                // binary and 0x60 in BCD. The upper limit changes with it, from 255 to 99.
                if (m_block[30] & 0x10) {
                    m_block[f.at] = static_cast<uint8_t>(integer(f, *n, 0, 255));
                } else {
                    m_block[f.at] = toBcd(static_cast<int>(integer(f, *n, 0, 99)));
                }
                break;
            case Kind::Clock:
            case Kind::ClockOrNone:
            case Kind::Span:
                clock(f, *n);
                break;
            case Kind::Bit:
                if (!n->is_boolean()) {
                    fail(f, "must be true or false (got " + valueText(*n) + ")");
                }
                // False writes nothing, as the bit is already 0. ORing keeps the other bits of a
                // byte that several switches share.
                if (n->value_or(false)) {
                    m_block[f.at] |= f.mask;
                }
                break;
            case Kind::Rule:
                rule(f, *n);
                break;
            case Kind::Scale1:
            case Kind::Scale2:
                scale(f, *n);
                break;
            case Kind::Dates:
                dateList(f, *n);
                break;
        }
    }

    long integer(const Field& f, const toml::node& n, long lo, long hi) {
        // The TOML type decides, not the value: 5.0 is refused although it is whole.
        if (!n.is_integer()) {
            fail(f, "must be a whole number from " + std::to_string(lo) + " to " +
                        std::to_string(hi) + " (got " + valueText(n) + ")");
        }
        long v = static_cast<long>(n.value_or<int64_t>(0));
        if (v < lo || v > hi) {
            fail(f, "must be from " + std::to_string(lo) + " to " + std::to_string(hi) + " (got " +
                        std::to_string(v) + ")");
        }
        return v;
    }

    // A price in currency units, as a whole number of the block's price unit.
    long money(const Field& f, const toml::node& n, long maxUnits, const std::string& at = "") {
        static const char* unitNames[3] = {"whole units", "tenths", "hundredths"};
        // m_decimals is used as an index here, so tariff::priceScale() has to stay within 0-2.
        std::string range = "from 0 to " + tariff::moneyText(maxUnits, m_decimals) + " in " +
                            unitNames[m_decimals] + " (format.scale)";
        double v = 0;
        if (n.is_integer()) {
            v = static_cast<double>(n.value_or<int64_t>(0));
        } else if (n.is_floating_point()) {
            v = n.value_or(0.0);
        } else {
            fail(f, at + "must be a price " + range + " (got " + valueText(n) + ")");
        }
        double scaled = v * std::pow(10.0, m_decimals);
        double units = std::round(scaled);
        // The tolerance absorbs binary rounding: at two decimals 0.29 scales to slightly under 29
        // and is taken as 29, while 2.355 scales to about 235.5 and is refused. TOML allows nan,
        // which would pass the other comparisons because they are all false for it, so the finite
        // test is needed.
        if (!std::isfinite(scaled) || std::fabs(scaled - units) > 1e-6 || units < 0 ||
            units > maxUnits) {
            fail(f, at + "must be a price " + range + " (got " + valueText(n) + ")");
        }
        return static_cast<long>(units);
    }

    void moneyList(const Field& f, const toml::node& n) {
        const toml::array* a = n.as_array();
        // The count must match exactly; a shorter list would silently leave zero prices in the
        // block.
        if (a == nullptr || a->size() != static_cast<size_t>(f.count)) {
            fail(f, "must be a list of " + std::to_string(f.count) + " prices (got " +
                        (a ? std::to_string(a->size()) + " values" : valueText(n)) + ")");
        }
        for (int i = 0; i < f.count; ++i) {
            // One byte per price, hence the limit of 255 units. Positions in messages count from
            // 1.
            m_block[f.at + i] = static_cast<uint8_t>(
                money(f, *a->get(i), 255, "value " + std::to_string(i + 1) + " "));
        }
    }

    void clock(const Field& f, const toml::node& n) {
        bool span = f.kind == Kind::Span;
        const auto* s = n.as_string();
        if (f.kind == Kind::ClockOrNone && s != nullptr && s->get() == "none") {
            // Only the hour byte carries the mark and the minute byte stays 0. tariffKeptBits()
            // mirrors this by keeping a single byte for such a field.
            m_block[f.at] = 0xFF;
            return;
        }
        int h = 0;
        int m = 0;
        // A time of day stops at hour 23 and a length at 99, the largest value a BCD byte holds. A
        // one-digit hour is accepted for both, so "8:30" and "08:30" both store 08 30.
        if (s == nullptr || !parseClock(s->get(), span ? 99 : 23, h, m)) {
            fail(f, std::string("must be ") +
                        (span ? "a length \"h:mm\" from \"0:00\" to \"99:59\""
                              : "a time of day \"hh:mm\" from \"00:00\" to \"23:59\"") +
                        (f.kind == Kind::ClockOrNone ? " or \"none\"" : "") + " (got " +
                        valueText(n) + ")");
        }
        m_block[f.at] = toBcd(h);
        m_block[f.at + 1] = toBcd(m);
    }

    // Each name sets the bit of its position in tariff::kRuleNames, so positions 0 and 2 together
    // give 0x05. A repeated name changes nothing and an empty list leaves 0. Reordering the names
    // would change what existing files compile to.
    void rule(const Field& f, const toml::node& n) {
        std::string allowed =
            "a list of \"free\", \"previous_slice_price\", "
            "\"exit_slice_price\", \"highest_price\"";
        const toml::array* a = n.as_array();
        if (a == nullptr) {
            fail(f, "must be " + allowed + " (got " + valueText(n) + ")");
        }
        for (const toml::node& e : *a) {
            int bit = -1;
            for (int i = 0; i < 4; ++i) {
                // An entry that is not a string matches no name, keeps `bit` at -1 and is refused
                // below.
                if (e.is_string() && e.value_or(std::string()) == tariff::kRuleNames[i]) {
                    bit = i;
                }
            }
            if (bit < 0) {
                fail(f, "must be " + allowed + " (got " + valueText(e) + ")");
            }
            m_block[f.at] |= static_cast<uint8_t>(1 << bit);
        }
    }

    // Scale1 is a single switch between units and tenths. Scale2 is a number in the two lowest
    // bits of its byte and can also express hundredths.
    void scale(const Field& f, const toml::node& n) {
        bool two = f.kind == Kind::Scale2;
        std::string allowed = two ? "\"units\", \"tenths\" or \"hundredths\""
                                  : "\"units\" or "
                                    "\"tenths\"";
        int value = -1;
        if (const auto* s = n.as_string()) {
            const char* names[3] = {"units", "tenths", "hundredths"};
            for (int i = 0; i < (two ? 3 : 2); ++i) {
                if (s->get() == names[i]) {
                    value = i;
                }
            }
        } else if (two && n.is_integer()) {
            // The raw number exists for the value 3, which has no name of its own: showValue()
            // prints it as 3, and reading it here restores the same two bits.
            int64_t v = n.value_or<int64_t>(-1);
            value = v >= 0 && v <= 3 ? static_cast<int>(v) : -1;
        }
        if (value < 0) {
            fail(f, "must be " + allowed + (two ? " (or the raw scale 0-3)" : "") + " (got " +
                        valueText(n) + ")");
        }
        if (two) {
            // ORed in so that other settings in the same byte are kept, whichever of them is
            // written first.
            m_block[f.at] |= static_cast<uint8_t>(value);
        } else if (value == 1) {
            m_block[f.at] |= f.mask;
        }
    }

    // Entry i fills slot i, three BCD bytes each, so 2024-05-06 is stored as 24 05 06. Slots
    // beyond the end of the list stay zero.
    void dateList(const Field& f, const toml::node& n) {
        const toml::array* a = n.as_array();
        if (a == nullptr || a->size() > static_cast<size_t>(f.count)) {
            fail(f, "must be a list of at most " + std::to_string(f.count) +
                        " dates \"YYYY-MM-DD\" (2000-2099) (got " +
                        (a ? std::to_string(a->size()) + " values" : valueText(n)) + ")");
        }
        for (size_t i = 0; i < a->size(); ++i) {
            const toml::node& e = *a->get(i);
            uint8_t* slot = m_block.data() + f.at + 3 * i;
            Bytes raw;
            // Raw bytes are tried before the date, since showValue() writes a slot this way when
            // it holds no real date.
            if (rawBytes(e, 3, raw)) {
                std::copy(raw.begin(), raw.end(), slot);
                continue;
            }
            // The placeholder keeps an entry that is not a string from looking like an empty one;
            // it then fails the date check.
            std::string text = e.value_or(std::string("?"));
            if (e.is_string() && text.empty()) {
                continue;  // an empty slot
            }
            CivilTime t;
            // parseDateTime() is given a date together with a time, so midnight is appended. The
            // year limits are needed because a slot stores just the last two digits.
            if (!e.is_string() || !parseDateTime(text + " 00:00:00", t) || t.year < 2000 ||
                t.year > 2099) {
                fail(f, "value " + std::to_string(i + 1) +
                            " must be a date \"YYYY-MM-DD\" from 2000 to 2099 (got " +
                            valueText(e) + ")");
            }
            slot[0] = toBcd(t.year - 2000);
            slot[1] = toBcd(t.month);
            slot[2] = toBcd(t.day);
        }
    }

    // Both references are borrowed, so the mode table and the parsed file must outlive the
    // compiler.
    const ModeFields& m_mode;
    const toml::table& m_file;
    Bytes m_block;
    // Valid once run() has handled the scale fields; money() relies on it.
    int m_decimals = 0;
};

// Every key path of the file that holds a value (tables are walked into).
void leafPaths(const toml::table& t, const std::string& prefix, std::vector<std::string>& out) {
    for (auto&& [key, node] : t) {
        std::string path = prefix + std::string(key.str());
        if (const toml::table* sub = node.as_table()) {
            leafPaths(*sub, path + ".", out);
        } else {
            out.push_back(path);
        }
    }
}

// The modes that have a field of this name.
std::string modesWith(const std::string& key) {
    std::string out;
    for (int m = 1; m <= 10; ++m) {
        if (tariff::findField(*tariff::modeFields(m), key) != nullptr) {
            out += (out.empty() ? "" : ", ") + std::to_string(m);
        }
    }
    return out;
}

// A stay the calculator charges under every valid block, to find blocks it
// refuses (a slice start that is no time of day, a unit of 0).
bool calculatorRefuses(const Tariff& t) {
    uint8_t in[6] = {0x24, 0x05, 0x06, 0x10, 0x00, 0x00};
    uint8_t out[7] = {1, 0x24, 0x05, 0x06, 0x11, 0x00, 0x00};
    uint8_t amount[3] = {};
    // CalMoney() takes a pointer to writable bytes, so it gets a copy and the tariff stays
    // untouched.
    Bytes block = t.block;
    ulong v = CalMoney(static_cast<uchar>(t.mode), block.data(), 0, in, out, amount);
    // Both signs are required: a return of 0 and an amount of 99 99 99. The amount alone is what
    // tariffFee() takes for an overflow.
    return v == 0 && amount[0] == 0x99 && amount[1] == 0x99 && amount[2] == 0x99;
}

}  // namespace

size_t tariffBlockSize(int mode) {
    return mode == 3 ? 134 : 32;
}

const char* tariffModeName(int mode) {
    const ModeFields* m = tariff::modeFields(mode);
    return m ? m->name : "";
}

Tariff compileTariff(const std::string& text, const std::string& origin) {
    toml::table file;
    try {
        // `origin` is used just for messages; the text is parsed from memory.
        file = toml::parse(text, origin);
    } catch (const toml::parse_error& e) {
        std::ostringstream where;
        where << origin << ":" << e.source().begin.line << ":" << e.source().begin.column;
        throw TariffError("", where.str() + ": not a TOML file: " + std::string(e.description()));
    }
    const toml::node* modeNode = file.get("mode");
    if (modeNode == nullptr) {
        throw TariffError("mode", "missing (the charging mode, 1 to 10)");
    }
    // The range is settled here because the table lookup below is dereferenced without a null
    // test.
    if (!modeNode->is_integer() || modeNode->value_or<int64_t>(0) < 1 ||
        modeNode->value_or<int64_t>(0) > 10) {
        throw TariffError("mode", "must be from 1 to 10 (got " + valueText(*modeNode) + ")");
    }
    const ModeFields& mode = *tariff::modeFields(static_cast<int>(modeNode->value_or<int64_t>(0)));

    std::vector<std::string> paths;
    leafPaths(file, "", paths);
    // Unknown keys are refused before the fields are compiled, so a misspelt name is reported as
    // such and not as the absence of the right one.
    for (const std::string& p : paths) {
        if (p == "mode" || tariff::findField(mode, p) != nullptr) {
            continue;
        }
        std::string others = modesWith(p);
        if (!others.empty()) {
            throw TariffError(p, "is not a field of mode " + std::to_string(mode.mode) +
                                     " (it belongs to mode " + others + ")");
        }
        throw TariffError(p, "unknown field (docs/fee.md lists the fields of mode " +
                                 std::to_string(mode.mode) + ")");
    }

    Tariff t;
    t.mode = mode.mode;
    t.block = Compiler(mode, file).run();
    // Comes last because it needs the complete block. It catches combinations that are fine field
    // by field, and the error names no field because the calculator does not say which one it
    // disliked.
    if (calculatorRefuses(t)) {
        throw TariffError("",
                          "the fee calculator refuses this block: a slice start it reads is "
                          "not a time of day, or a unit it repeats is 0");
    }
    return t;
}

// The path doubles as the origin, so syntax errors name the file. An empty file is readable and
// ends as a missing mode.
Tariff loadTariffFile(const std::string& path) {
    std::ifstream in(path);
    if (!in) {
        throw TariffError("", path + ": cannot be read");
    }
    std::ostringstream text;
    text << in.rdbuf();
    return compileTariff(text.str(), path);
}

// `mode` must be 1-10 and the block at least tariffBlockSize(mode) long, as neither is checked
// here.
Bytes tariffKeptBits(int mode, const Bytes& block) {
    Bytes kept(tariffBlockSize(mode), 0);
    for (const Field& f : tariff::modeFields(mode)->fields) {
        int width = tariff::fieldWidth(f);
        // The masks repeat what the compiler can write: two bits for Scale2, four for the rules,
        // whole bytes for the other values that are not switches.
        int mask = f.kind == Kind::Bit || f.kind == Kind::Scale1 ? f.mask
                   : f.kind == Kind::Scale2                      ? 0x03
                   : f.kind == Kind::Rule                        ? 0x0F
                                                                 : 0xFF;
        if (f.kind == Kind::ClockOrNone && block[f.at] == 0xFF) {
            width = 1;  // no slice: its minute is not read
        }
        for (int i = 0; i < width; ++i) {
            // ORed because several fields may each own some bits of one byte.
            kept[f.at + i] |= static_cast<uint8_t>(mask);
        }
    }
    return kept;
}

namespace {

// The value of a field in TOML, with a comment when it needs one.
std::string showValue(const Field& f, const Bytes& b, int decimals, std::string& note) {
    uint8_t v = b[f.at];
    switch (f.kind) {
        case Kind::Money8:
            if (f.count > 1) {
                std::string list = "[";
                for (int i = 0; i < f.count; ++i) {
                    list += (i ? ", " : "") + tariff::moneyText(b[f.at + i], decimals);
                }
                return list + "]";
            }
            return tariff::moneyText(v, decimals);
        case Kind::Money16:
            return tariff::moneyText(tariff::fieldNumber(f, b), decimals);
        case Kind::Count8:
            return std::to_string(v);
        case Kind::Bcd8:
            if (!isBcd(v)) {
                note = "not BCD: the calculator reads " + std::to_string(fromBcd(v));
                return rawText(b, f.at, 1);
            }
            return std::to_string(fromBcd(v));
        case Kind::Grace10:
            // Has to test the same switch as field(), or a shown value would compile to another
            // byte. In binary any byte is a plain number; in BCD an invalid one is shown raw.
            if (b[30] & 0x10) {
                return std::to_string(v);
            }
            if (!isBcd(v)) {
                note = "not BCD: the calculator reads " + std::to_string(fromBcd(v));
                return rawText(b, f.at, 1);
            }
            return std::to_string(fromBcd(v));
        case Kind::ClockOrNone:
            // Tested before the time check, which would otherwise reject 0xFF as not BCD and show
            // it as raw bytes.
            if (v == 0xFF) {
                return quoted("none");
            }
            [[fallthrough]];
        case Kind::Clock:
            if (!isClock(v, b[f.at + 1], 23)) {
                note = "not a time of day";
                return rawText(b, f.at, 2);
            }
            return quoted(clockText(v, b[f.at + 1], true));
        case Kind::Span:
            if (!isClock(v, b[f.at + 1], 99)) {
                note = "not a length h:mm";
                return rawText(b, f.at, 2);
            }
            return quoted(clockText(v, b[f.at + 1], false));
        case Kind::Bit:
            return (v & f.mask) ? "true" : "false";
        case Kind::Rule: {
            std::string list = "[";
            for (int i = 0; i < 4; ++i) {
                // Higher bits of the byte are ignored here; if set, they show up in the closing
                // remark of showTariff().
                if (v & (1 << i)) {
                    list +=
                        std::string(list.size() > 1 ? ", " : "") + quoted(tariff::kRuleNames[i]);
                }
            }
            return list + "]";
        }
        case Kind::Scale1:
            return quoted((v & f.mask) ? "tenths" : "units");
        case Kind::Scale2: {
            int s = v & 0x03;
            // Printed as a number, since the name "hundredths" would compile back to 2 and lose a
            // bit.
            if (s == 3) {
                note = "3 reads like \"hundredths\"";
                return "3";
            }
            const char* names[3] = {"units", "tenths", "hundredths"};
            return quoted(names[s]);
        }
        case Kind::Dates: {
            // Finds the last slot in use, so that trailing zero slots are dropped. Zero slots
            // before it are written as empty entries, which keeps the later dates in their own
            // slots. With no slot in use the list is "[]".
            int last = -1;
            for (int i = 0; i < f.count; ++i) {
                if (b[f.at + 3 * i] || b[f.at + 3 * i + 1] || b[f.at + 3 * i + 2]) {
                    last = i;
                }
            }
            std::string list = "[";
            for (int i = 0; i <= last; ++i) {
                const uint8_t* d = b.data() + f.at + 3 * i;
                list += i ? ", " : "";
                if (d[0] == 0 && d[1] == 0 && d[2] == 0) {
                    list += quoted("");
                } else if (isDate(d)) {
                    char text[16];
                    std::snprintf(text, sizeof text, "20%02d-%02d-%02d", fromBcd(d[0]),
                                  fromBcd(d[1]), fromBcd(d[2]));
                    list += quoted(text);
                } else {
                    list += rawText(b, f.at + 3 * i, 3);
                }
            }
            return list + "]";
        }
    }
    return "";
}

}  // namespace

// Works on a copy cut or zero-filled to the mode's size. `mode` must be 1-10, because the table
// lookup is not checked.
std::string showTariff(int mode, const Bytes& blockIn) {
    const ModeFields& m = *tariff::modeFields(mode);
    Bytes block = blockIn;
    block.resize(tariffBlockSize(mode), 0);
    int decimals = tariff::priceScale(mode, block);
    std::string out = "# Tariff of charging mode " + std::to_string(mode) + ": " + m.name + "\n";
    out += "mode = " + std::to_string(mode) + "\n";

    // Top-level fields, then each table in the order it first appears.
    std::vector<std::string> tables{""};
    for (const Field& f : m.fields) {
        size_t dot = f.key.find('.');
        std::string table = dot == std::string::npos ? "" : f.key.substr(0, dot);
        if (std::find(tables.begin(), tables.end(), table) == tables.end()) {
            tables.push_back(table);
        }
    }
    // The empty table name comes first for a reason: in TOML, a key after a [table] header belongs
    // to that table, so top-level keys have to be written before any header.
    for (const std::string& table : tables) {
        if (!table.empty()) {
            out += "\n[" + table + "]\n";
        }
        for (const Field& f : m.fields) {
            size_t dot = f.key.find('.');
            if ((dot == std::string::npos ? "" : f.key.substr(0, dot)) != table) {
                continue;
            }
            std::string note;
            std::string value = showValue(f, block, decimals, note);
            // Under its header a key loses the table prefix: "slice1.unit" is written as `unit`
            // below [slice1].
            std::string key = table.empty() ? f.key : f.key.substr(dot + 1);
            std::string line = key + " = " + value;
            // Remarks start in a common column where possible: "unit = 30" has 9 characters and
            // gets 31 spaces, while a line of 40 or more gets one.
            out += line + std::string(line.size() < 40 ? 40 - line.size() : 1, ' ') + "# " + f.doc +
                   (note.empty() ? "" : " (" + note + ")") + "\n";
        }
    }

    Bytes kept = tariffKeptBits(mode, block);
    std::string unread;
    for (size_t i = 0; i < block.size(); ++i) {
        // Leaves the set bits that no field covers: 0x9C with a kept mask of 0x1C leaves 0x80. The
        // remark prints the whole byte and adds "(bits not read)" when part of it is kept.
        uint8_t lost = block[i] & static_cast<uint8_t>(~kept[i]);
        if (lost != 0) {
            char text[64];
            std::snprintf(text, sizeof text, "%s byte %zu = %02X%s", unread.empty() ? "" : ",", i,
                          block[i], kept[i] ? " (bits not read)" : "");
            unread += text;
        }
    }
    if (!unread.empty()) {
        out += "\n# Not read by mode " + std::to_string(mode) +
               " and so left out (compiling gives 0 there):" + unread + "\n";
    }
    return out;
}

int tariffPriceDecimals(const Tariff& t) {
    return tariff::priceScale(t.mode, t.block);
}

std::vector<TariffLimit> tariffLimits(const Tariff& t) {
    std::vector<TariffLimit> out;
    const long perUnit[3] = {100, 10, 1};
    // Converts stored units to hundredths, so limits of different scales compare directly: 45
    // tenths become 450.
    long unit = perUnit[tariff::priceScale(t.mode, t.block)];
    for (const Field& f : tariff::modeFields(t.mode)->fields) {
        // A field counts as a limit when the table gives it a limit name. A stored 0 is returned
        // too, as a limit of 0.
        if (!f.limit.empty()) {
            out.push_back(TariffLimit{f.limit, tariff::fieldNumber(f, t.block) * unit});
        }
    }
    return out;
}

// Encodes both times, runs the calculator and reads the three BCD bytes of the amount as one
// number.
long tariffFee(const Tariff& t, const CivilTime& entry, const CivilTime& exit,
               bool withdrawFreePeriod) {
    Bytes in = encodeClock(entry);
    Bytes clock = encodeClock(exit);
    uint8_t out[7] = {static_cast<uint8_t>(weekdayOf(exit))};
    // Byte 0 holds the exit weekday, so the six clock bytes start at 1.
    std::copy(clock.begin(), clock.begin() + 6, out + 1);
    Bytes block = t.block;
    // Sized for the largest block of any mode, with zeros behind the shorter ones. The copy also
    // keeps the caller's tariff unchanged.
    block.resize(134, 0);
    uint8_t amount[3] = {};
    CalMoney(static_cast<uchar>(t.mode), block.data(), withdrawFreePeriod ? 1 : 0, in.data(), out,
             amount);
    long v = bcdAmount(amount);
    // The judgement rests on the amount alone, not on the return value of CalMoney(), so a refused
    // block would give -1 as well; compileTariff() turns such blocks away beforehand.
    return v == 999999 ? -1 : v;
}

}  // namespace qzttools
