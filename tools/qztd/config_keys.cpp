/*
 * Gathers the config table declarations in one process-wide map and answers from it which tables
 * and keys are known, what a loaded document contains, and how the key list is printed.
 * declareConfigTable is the one function that writes the map, and the ConfigTableDecl constructor
 * is a thin way to call it from static objects. Declarations must therefore be finished before the
 * first query, since no lock guards the map. Output goes through configTables, which fixes the
 * order; lookups by name go to the map directly.
 */
#include "config_keys.h"

#include <toml++/toml.h>

#include <algorithm>
#include <map>

namespace qztd {

namespace {

// The function-local static is built on the first call, so static objects in other source files
// can declare tables whatever the order in which the files are initialised.
std::map<std::string, ConfigTableDoc>& registry() {
    static std::map<std::string, ConfigTableDoc> tables;
    return tables;
}

int lineOf(const toml::node& n) {
    return static_cast<int>(n.source().begin.line);
}

// The tables of the collector itself come first on the man page, in the
// order a config file usually has them.
int rank(const std::string& name) {
    static const char* const kFirst[] = {"store", "service", "device", "layout", "layout.field"};
    for (size_t i = 0; i < sizeof kFirst / sizeof kFirst[0]; ++i) {
        if (name == kFirst[i]) {
            return static_cast<int>(i);
        }
    }
    // Names outside the list all tie here. The map is sorted by name and configTables uses a
    // stable sort, so tied tables stay alphabetical.
    return 100;
}

// Levenshtein distance with a single row: after pass i, row[j] is the cost of turning the first i
// characters of a into the first j of b. "stor" to "store" costs 1; two swapped letters, as in
// "sotre", cost 2.
size_t editDistance(const std::string& a, const std::string& b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) {
        row[j] = j;
    }
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            // Saved before it is overwritten, because the old value is the diagonal neighbour of
            // the next column.
            size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// Without a dot, find gives npos and the whole path is returned; "layout.field" gives "layout".
std::string topLevelName(const std::string& path) {
    return path.substr(0, path.find('.'));
}

// In roff a backslash starts an escape, a bare minus may be set as a hyphen, and a line starting
// with a dot or apostrophe is read as a request. The zero-width \& in front prevents the last.
// Just the start of the string is checked, so the text must be a single line.
std::string roffEscape(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\\') {
            out += "\\e";
        } else if (c == '-') {
            out += "\\-";
        } else {
            out += c;
        }
    }
    if (!out.empty() && (out[0] == '.' || out[0] == '\'')) {
        out.insert(0, "\\&");
    }
    return out;
}

}  // namespace

void declareConfigTable(ConfigTableDoc table) {
    // The table is passed as an lvalue, so it is copied on insertion and still whole for the merge
    // below when the name already exists.
    auto [it, fresh] = registry().try_emplace(table.name, table);
    if (fresh) {
        return;
    }
    ConfigTableDoc& known = it->second;
    // Initialisation order across source files is not fixed, so a part that merely adds keys may
    // have come before the owner of the table. Each field is thus filled in by the first
    // declaration that gives it.
    if (known.kind == ConfigTableKind::Unspecified) {
        known.kind = table.kind;
    }
    if (known.description.empty()) {
        known.description = table.description;
    }
    if (known.summary.empty()) {
        known.summary = table.summary;
    }
    for (auto& key : table.keys) {
        bool present = std::any_of(known.keys.begin(), known.keys.end(),
                                   [&](const ConfigKeyDoc& k) { return k.name == key.name; });
        // A key declared twice keeps its first description.
        if (!present) {
            known.keys.push_back(std::move(key));
        }
    }
}

ConfigTableDecl::ConfigTableDecl(std::string name, ConfigTableKind kind, std::string description,
                                 std::string summary, std::vector<ConfigKeyDoc> keys) {
    declareConfigTable(
        {std::move(name), kind, std::move(description), std::move(summary), std::move(keys)});
}

std::vector<ConfigTableDoc> configTables() {
    std::vector<ConfigTableDoc> tables;
    for (const auto& [name, table] : registry()) {
        tables.push_back(table);
    }
    std::stable_sort(tables.begin(), tables.end(),
                     [](const auto& a, const auto& b) { return rank(a.name) < rank(b.name); });
    return tables;
}

std::set<std::string> configKeyNames(const std::string& table) {
    std::set<std::string> names;
    auto it = registry().find(table);
    if (it != registry().end()) {
        for (const auto& key : it->second.keys) {
            names.insert(key.name);
        }
    }
    return names;
}

bool isDeclaredConfigTable(const std::string& table) {
    return registry().count(table) != 0;
}

// A table that is undeclared, or known only through added keys, gets single brackets.
std::string configTableHeading(const std::string& table) {
    auto it = registry().find(table);
    bool array = it != registry().end() && it->second.kind == ConfigTableKind::ArrayOfTables;
    return array ? "[[" + table + "]]" : "[" + table + "]";
}

std::vector<UnknownConfigEntry> unknownTopLevelEntries(const toml::table& document) {
    std::set<std::string> declared;
    for (const auto& [name, table] : registry()) {
        // Compared by first path component, so declaring "layout.field" alone also makes a
        // top-level "layout" acceptable. Deeper levels are left to unknownKeys.
        declared.insert(topLevelName(name));
    }
    std::vector<UnknownConfigEntry> unknown;
    for (auto&& [key, value] : document) {
        std::string name(key.str());
        if (declared.count(name) != 0) {
            continue;
        }
        std::string nearest;
        size_t best = 3;  // suggest only a spelling at most two edits away
        for (const auto& candidate : declared) {
            size_t d = editDistance(name, candidate);
            // The strict comparison keeps the alphabetically first of several equally near names.
            if (d < best) {
                best = d;
                nearest = candidate;
            }
        }
        std::string reason;
        if (value.is_table()) {
            reason = "unknown table [" + name + "]";
        } else if (value.is_array_of_tables()) {
            reason = "unknown table [[" + name + "]]";
        } else {
            reason = "unknown key \"" + name + "\" outside of any table";
        }
        if (!nearest.empty()) {
            reason += " (did you mean " + configTableHeading(nearest) + "?)";
        }
        // A table's line is that of its header; toml++ gives the line of its
        // first key for a table opened only by [a.b] headers.
        unknown.push_back({lineOf(value), reason});
    }
    return unknown;
}

std::vector<UnknownConfigEntry> unknownKeys(const toml::table& section, const std::string& table) {
    std::set<std::string> known = configKeyNames(table);
    std::vector<UnknownConfigEntry> unknown;
    // A sub-table is also an entry of its parent, so it is reported unless its name is among the
    // parent's declared keys.
    for (auto&& [key, value] : section) {
        if (known.count(std::string(key.str())) == 0) {
            unknown.push_back({lineOf(value), "unknown key \"" + std::string(key.str()) + "\" in " +
                                                  configTableHeading(table)});
        }
    }
    return unknown;
}

std::string configSummary(const toml::table& document) {
    std::string out;
    for (const auto& table : configTables()) {
        if (table.summary.empty()) {
            continue;
        }
        // at_path follows the dots, so "layout.field" is looked up inside "layout"; the node is
        // null when the document lacks it.
        const toml::node* node = document.at_path(table.name).node();
        if (node == nullptr) {
            continue;
        }
        std::string item = table.summary;
        // Arrays get their size appended: the summary "devices" with three entries becomes
        // "devices: 3".
        if (const toml::array* a = node->as_array()) {
            item += ": " + std::to_string(a->size());
        }
        out += (out.empty() ? "" : ", ") + item;
    }
    return out;
}

std::string configKeysText() {
    std::string out;
    for (const auto& table : configTables()) {
        out += configTableHeading(table.name);
        out += table.description.empty() ? "\n" : "  " + table.description + "\n";
        for (const auto& key : table.keys) {
            // Pads names to 16 columns: "listen" gets 10 spaces. A name of 16 or more characters
            // still gets one, so it never runs into its description.
            out += "  " + key.name +
                   std::string(key.name.size() < 16 ? 16 - key.name.size() : 1, ' ') +
                   key.description + "\n";
        }
    }
    return out;
}

std::string configKeysRoff() {
    std::string out;
    for (const auto& table : configTables()) {
        out += ".SS " + roffEscape(configTableHeading(table.name)) + "\n";
        if (!table.description.empty()) {
            out += roffEscape(table.description) + "\n";
        }
        for (const auto& key : table.keys) {
            // .TP takes the next line as the tag and what follows as the indented body, so the
            // name must stay on one line of its own.
            out += ".TP\n.B " + roffEscape(key.name) + "\n" + roffEscape(key.description) + "\n";
        }
    }
    return out;
}

}  // namespace qztd
