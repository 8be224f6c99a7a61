/*
 * Checks the presentation settings of a parsed TOML document and copies the good ones into
 * FieldSpec and Config. The readers append a ConfigError with the source line for a bad value and
 * skip that value, so one run can report several mistakes and the caller has to look at the error
 * list. Order matters: readPresentation relies on the field's type and length, and readStats looks
 * fields up in out.layout and tests their labels, so it needs the whole layout with its
 * presentation keys in place. findField is the shared lookup by name.
 */
#include "presentation_config.h"

#include <set>

#include "config_keys.h"

namespace qztd {

namespace {

// A key is spelled twice: here with its help text, and again as a literal in the function that
// reads it. Renaming one means changing both places.
const ConfigTableDecl kPresentationServiceKeys{
    "service",
    ConfigTableKind::Unspecified,
    "",
    "",
    {{"timezone",
      "IANA time zone in which times are shown and days and hours are counted "
      "(default the host's)"}}};
const ConfigTableDecl kPresentationFieldKeys{
    "layout.field",
    ConfigTableKind::Unspecified,
    "",
    "",
    {{"scale", "decimal places of a money field: 1371 with scale = 2 reads 13.71"},
     {"labels", "words for the codes of a field, e.g. labels = { 1 = \"entry\", 2 = \"exit\" }"},
     {"format", "\"hex\" (upper case, two digits per byte) or \"decimal\" for a number field"}}};
const ConfigTableDecl kStatsKeys{
    "stats",
    ConfigTableKind::Table,
    "What the counts and revenue figures are made of (optional).",
    "",
    {{"count_by", "the layout field whose labels the passes are counted by, e.g. \"event\""},
     {"sum", "the money field summed as revenue, e.g. \"fee\""}}};

// Serves both the range test and the error message in readPresentation, so the two stay in step.
constexpr int kMaxScale = 12;
// Counted in bytes by usableLabel, so a UTF-8 letter outside ASCII takes more than one. The error
// text in readLabels spells out the 40 itself and has to be changed along with this.
constexpr size_t kMaxLabel = 40;

int lineOf(const toml::node& n) {
    return static_cast<int>(n.source().begin.line);
}

std::string typeName(const FieldSpec& f) {
    return fieldTypeName(f.type);
}

// A label is shown in place of the number and typed back in searches, so it
// must not read as a number itself, and must be printable text.
bool usableLabel(const std::string& word) {
    // The empty test comes first because front() and back() need at least one character. The last
    // test refuses words made only of digits and dots, such as "2" or "13.71", while "2nd" passes.
    if (word.empty() || word.size() > kMaxLabel || word.front() == ' ' || word.back() == ' ' ||
        word.find_first_not_of("0123456789.") == std::string::npos) {
        return false;
    }
    for (char c : word) {
        // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would count as a control
        // character without the cast.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            return false;
        }
    }
    return true;
}

// Adds the good entries of a labels table to the field one by one. A bad entry is reported and
// skipped, so it does not cost the field its other labels.
void readLabels(const toml::node& node, FieldSpec& field, std::vector<ConfigError>& errors) {
    const toml::table* table = node.as_table();
    if (table == nullptr) {
        errors.push_back({lineOf(node),
                          "\"labels\" must be a table of codes and words, e.g. "
                          "labels = { 1 = \"entry\", 2 = \"exit\" }"});
        return;
    }
    // The bound follows from type and length, so both must be set by now. If it is 255, code 255
    // is accepted and 256 refused.
    const uint64_t largest = qzttools::largestValue(field.type, field.length);
    // Lives for one call, so a word must be unique within its field but may appear again in
    // another field.
    std::set<std::string> words;
    for (auto&& [key, value] : *table) {
        const std::string code(key.str());
        const int line = lineOf(value);
        uint64_t number = 0;
        // The digit test has to come before stoull, which would take "-1" and wrap it round, or
        // read "1x" as 1. Twenty digits are enough for the largest 64-bit value,
        // 18446744073709551615.
        bool isNumber = !code.empty() && code.size() <= 20 &&
                        code.find_first_not_of("0123456789") == std::string::npos;
        if (isNumber) {
            // Twenty digits can still be too many: 99999999999999999999 passes the length test,
            // and stoull then throws out_of_range, which is turned into the ordinary error below.
            try {
                number = std::stoull(code);
            } catch (const std::exception&) {
                isNumber = false;
            }
        }
        if (!isNumber || number > largest) {
            errors.push_back({line, "label code \"" + code + "\" of field \"" + field.name +
                                        "\" must be a whole number from 0 to " +
                                        std::to_string(largest)});
            continue;
        }
        auto word = value.value<std::string>();
        if (!value.is_string() || !word || !usableLabel(*word)) {
            errors.push_back({line, "label of code " + code + " of field \"" + field.name +
                                        "\" must be a text of 1 to 40 printable characters, "
                                        "not a number, without blanks at its ends"});
            continue;
        }
        // A word has to lead back to a single code when it is typed in a search. The entry met
        // first keeps the word and the later one is reported.
        if (!words.insert(*word).second) {
            errors.push_back(
                {line, "label \"" + *word + "\" of field \"" + field.name + "\" used twice"});
            continue;
        }
        field.presentation.labels[number] = *word;
    }
}

}  // namespace

// Compares names exactly, case included, and returns the first match. The pointer refers into the
// vector, so it must not be kept after the layout grows or goes away.
const FieldSpec* findField(const std::vector<FieldSpec>& layout, const std::string& name) {
    for (const auto& f : layout) {
        if (f.name == name) {
            return &f;
        }
    }
    return nullptr;
}

// Takes scale before format on purpose, because the format check looks at the scale stored here.
// An absent key leaves the field's present setting alone.
void readPresentation(const toml::table& ft, FieldSpec& field, std::vector<ConfigError>& errors) {
    if (const toml::node* n = ft.get("scale")) {
        auto v = n->value<int64_t>();
        // The type is tested before the value, so a key that does not belong on the field gives
        // one error, whatever its value. The is_integer test further on is needed because value()
        // can convert a float such as 2.0 to an integer.
        if (!qzttools::kindTakesScale(field.type)) {
            errors.push_back({lineOf(*n), "\"scale\" does not go with a " + typeName(field) +
                                              " field (only number, byte and bcd_amount)"});
        } else if (!n->is_integer() || !v || *v < 0 || *v > kMaxScale) {
            errors.push_back({lineOf(*n), "\"scale\" must be an integer from 0 to " +
                                              std::to_string(kMaxScale)});
        } else {
            field.presentation.scale = static_cast<int>(*v);
        }
    }
    if (const toml::node* n = ft.get("labels")) {
        if (!qzttools::kindTakesLabels(field.type)) {
            errors.push_back({lineOf(*n), "\"labels\" does not go with a " + typeName(field) +
                                              " field (only number and byte)"});
        } else {
            readLabels(*n, field, errors);
        }
    }
    // With scale = 2 a format of "hex" is refused, since hex digits have no decimal places; scale
    // = 0 goes with either format.
    if (const toml::node* n = ft.get("format")) {
        auto text = n->value<std::string>();
        if (!n->is_string() || !text || (*text != "hex" && *text != "decimal")) {
            errors.push_back({lineOf(*n), "\"format\" must be \"hex\" or \"decimal\""});
        } else if (!qzttools::kindTakesFormat(field.type)) {
            errors.push_back({lineOf(*n), "\"format\" does not go with a " + typeName(field) +
                                              " field (only number and byte)"});
        } else if (*text == "hex" && field.presentation.scale != 0) {
            errors.push_back({lineOf(*n), "format \"hex\" does not go with a \"scale\""});
        } else {
            field.presentation.format =
                *text == "hex" ? qzttools::NumberFormat::Hex : qzttools::NumberFormat::Decimal;
        }
    }
}

// Needs the complete layout, because the base field may stand before or after the one that clashes
// with it.
void checkTextNames(const std::vector<FieldSpec>& layout, std::vector<ConfigError>& errors) {
    const std::string suffix = "_text";
    for (const auto& f : layout) {
        // A name that is just "_text" is passed over too, as nothing would be left for the base.
        if (f.name.size() <= suffix.size() ||
            f.name.compare(f.name.size() - suffix.size(), suffix.size(), suffix) != 0) {
            continue;
        }
        const std::string base = f.name.substr(0, f.name.size() - suffix.size());
        // "fee_text" gives the base "fee" and is refused only if the layout has a "fee" field.
        // "collected_at" is tested by name because it is a column of every record, not a layout
        // field.
        if (base == "collected_at" || findField(layout, base) != nullptr) {
            errors.push_back({f.line, "field name \"" + f.name + "\" is the display text of \"" +
                                          base + "\"; choose another name"});
        }
    }
}

void readTimezone(const toml::table& service, Config& out, std::vector<ConfigError>& errors) {
    const toml::node* n = service.get("timezone");
    if (n == nullptr) {
        return;
    }
    auto name = n->value<std::string>();
    if (!n->is_string() || !name || name->empty()) {
        errors.push_back({lineOf(*n),
                          "\"timezone\" must be an IANA time zone name, e.g. "
                          "\"Europe/Berlin\""});
        return;
    }
    // The zone is loaded only to find out whether the name works; the object is dropped and just
    // the name is kept. On failure the reason from load becomes the error text and out.timezone
    // stays unchanged.
    qzttools::SiteZone zone;
    std::string reason;
    if (!zone.load(*name, reason)) {
        errors.push_back({lineOf(*n), reason});
        return;
    }
    out.timezone = *name;
}

void readStats(const toml::table& doc, Config& out, std::vector<ConfigError>& errors) {
    const toml::node* n = doc.get("stats");
    if (n == nullptr) {
        return;
    }
    const toml::table* t = n->as_table();
    if (t == nullptr) {
        errors.push_back({lineOf(*n), "\"stats\" must be a table"});
        return;
    }
    // Unknown keys are reported here and do not stop the reading; the loop below passes over names
    // other than its two.
    for (const auto& unknown : unknownKeys(*t, "stats")) {
        errors.push_back({unknown.line, unknown.reason});
    }
    for (auto&& [key, value] : *t) {
        const std::string name(key.str());
        if (name != "count_by" && name != "sum") {
            continue;
        }
        auto field = value.value<std::string>();
        if (!value.is_string() || !field) {
            errors.push_back({lineOf(value), "\"" + name + "\" must name a layout field"});
            continue;
        }
        // The null case must stay first in the chain, since the later branches read through the
        // pointer. Only a value that gets past all the refusals reaches the two assignments at the
        // end. A count_by field needs a type that can carry labels, but not that labels are given.
        const FieldSpec* f = findField(out.layout, *field);
        if (f == nullptr) {
            errors.push_back({lineOf(value), "[stats] " + name + " names \"" + *field +
                                                 "\", which is not a [[layout.field]]"});
        } else if (name == "count_by" && !qzttools::kindTakesLabels(f->type)) {
            errors.push_back(
                {lineOf(value), "[stats] count_by names \"" + *field + "\", a " + typeName(*f) +
                                    " field; it takes a number or byte field (a code)"});
        } else if (name == "sum" && f->type == FieldSpec::Type::BcdTime) {
            errors.push_back({lineOf(value), "[stats] sum names \"" + *field +
                                                 "\", a bcd_time field; it takes a number, byte "
                                                 "or bcd_amount field (money)"});
        } else if (name == "sum" && f->type == FieldSpec::Type::Number && f->length >= 8) {
            // Its values reach past what a 64-bit sum holds.
            errors.push_back({lineOf(value), "[stats] sum names \"" + *field +
                                                 "\", an 8-byte number field; it takes a "
                                                 "number field of up to 7 bytes, a byte or "
                                                 "bcd_amount field (money)"});
        } else if (name == "sum" && !f->presentation.labels.empty()) {
            errors.push_back({lineOf(value), "[stats] sum names \"" + *field +
                                                 "\", a field of codes (it has labels); it takes "
                                                 "a money field"});
        } else if (name == "count_by") {
            out.statsCountBy = *field;
        } else {
            out.statsSum = *field;
        }
    }
}

}  // namespace qztd
