// The table of every key of the qztd config file.  Each part of qztd declares
// the tables and keys it reads, with one line of description each, in the
// same source file as the code that reads them:
//
//   const qztd::ConfigTableDecl kHttpKeys{
//       "http", qztd::ConfigTableKind::Table, "the HTTP API and the dashboard", "HTTP API",
//       {{"listen", "address:port to serve on (default 127.0.0.1:8080)"},
//        {"token", "bearer token of the API, at least 16 characters"}}};
//
// A part that adds keys to a table another part owns ([service], [[device]])
// declares the same table name with its keys only (kind and descriptions of
// the table are taken from the first declaration that gives them).
//
// `qztd check` refuses a top-level table that nobody declared, and a part's
// reader refuses the keys of its table that nobody declared
// (refuseUnknownConfigKeys); `man qztd` lists the same table, so what the
// program accepts and what the page describes cannot drift apart.
#ifndef QZT_TOOLS_QZTD_CONFIG_KEYS_H
#define QZT_TOOLS_QZTD_CONFIG_KEYS_H

#include <set>
#include <string>
#include <vector>

namespace toml {
inline namespace v3 {
class table;
}
}  // namespace toml

namespace qztd {

enum class ConfigTableKind {
    Table,          // [name]
    ArrayOfTables,  // [[name]]
    Unspecified,    // keys added to a table declared elsewhere
};

struct ConfigKeyDoc {
    std::string name;
    std::string description;  // one line, for the man page
};

struct ConfigTableDoc {
    std::string name;  // TOML path: "store", "device", "layout.field"
    ConfigTableKind kind = ConfigTableKind::Unspecified;
    std::string description;
    // How `qztd check` names what it found: "devices" (counted for an array of
    // tables) or "HTTP API"; empty: the table is not listed in the summary.
    std::string summary;
    std::vector<ConfigKeyDoc> keys;  // in order of declaration
};

// Adds a table (or keys of a table) to the key table; merged with earlier
// declarations of the same name.  Declared by static objects, at program
// start; not thread-safe.
void declareConfigTable(ConfigTableDoc table);

// A static declaration: `const qztd::ConfigTableDecl kKeys{...};` at file
// scope next to the code that reads the table.
struct ConfigTableDecl {
    ConfigTableDecl(std::string name, ConfigTableKind kind, std::string description,
                    std::string summary, std::vector<ConfigKeyDoc> keys);
};

// Every declared table: the store, service, device and layout tables first,
// then the others by name.
std::vector<ConfigTableDoc> configTables();
// The declared keys of `table` (empty for an undeclared one).
std::set<std::string> configKeyNames(const std::string& table);
bool isDeclaredConfigTable(const std::string& table);

// "[name]" or "[[name]]" as the table is written.
std::string configTableHeading(const std::string& table);

// An unknown top-level table or key: its line and a reason naming it (with
// the declared table of the nearest spelling, when one is close).
struct UnknownConfigEntry {
    int line = 0;
    std::string reason;
};
std::vector<UnknownConfigEntry> unknownTopLevelEntries(const toml::table& document);

// Every key of `section` that `table` does not declare.
std::vector<UnknownConfigEntry> unknownKeys(const toml::table& section, const std::string& table);

// What `qztd check` found, e.g. "store sqlite, 2 devices, 1 board, HTTP API".
std::string configSummary(const toml::table& document);

// The key table for people (`qztd keys`) and as the body of the man page's
// CONFIGURATION section (roff).
std::string configKeysText();
std::string configKeysRoff();

}  // namespace qztd

#endif  // QZT_TOOLS_QZTD_CONFIG_KEYS_H
