#include "config.h"

#include <arpa/inet.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace qztd {

namespace {

std::vector<ConfigCheck>& extraChecks() {
    static std::vector<ConfigCheck> checks;
    return checks;
}

std::map<std::string, std::set<std::string>>& extraKeys() {
    static std::map<std::string, std::set<std::string>> keys;
    return keys;
}

int lineOf(const toml::node& n) {
    return static_cast<int>(n.source().begin.line);
}

// Reports every key of `table` that is not in `known`.
void refuseUnknownKeys(const toml::table& table, const std::set<std::string>& known,
                       const std::string& where, std::vector<ConfigError>& errors) {
    const std::set<std::string>& owned = extraKeys()[where];
    for (auto&& [key, value] : table) {
        if (known.count(std::string(key.str())) == 0 && owned.count(std::string(key.str())) == 0) {
            errors.push_back(
                {lineOf(value), "unknown key \"" + std::string(key.str()) + "\" in " + where});
        }
    }
}

// Reads an integer key in [lo, hi]; keeps `out` when the key is absent.
bool readInt(const toml::table& t, const char* key, int64_t lo, int64_t hi, int64_t& out,
             bool required, int tableLine, const std::string& where,
             std::vector<ConfigError>& errors) {
    const toml::node* n = t.get(key);
    if (n == nullptr) {
        if (required) {
            errors.push_back({tableLine, std::string("missing \"") + key + "\" in " + where});
        }
        return false;
    }
    auto v = n->value<int64_t>();
    if (!n->is_integer() || !v || *v < lo || *v > hi) {
        errors.push_back({lineOf(*n), std::string("\"") + key + "\" must be an integer from " +
                                          std::to_string(lo) + " to " + std::to_string(hi)});
        return false;
    }
    out = *v;
    return true;
}

bool readString(const toml::table& t, const char* key, std::string& out, bool required,
                int tableLine, const std::string& where, std::vector<ConfigError>& errors) {
    const toml::node* n = t.get(key);
    if (n == nullptr) {
        if (required) {
            errors.push_back({tableLine, std::string("missing \"") + key + "\" in " + where});
        }
        return false;
    }
    if (!n->is_string()) {
        errors.push_back({lineOf(*n), std::string("\"") + key + "\" must be a text"});
        return false;
    }
    out = *n->value<std::string>();
    return true;
}

// Reads "wait" ("polling" or "event"); keeps `mode` when the key is absent.
bool readWait(const toml::table& t, bool& given, qzt::WaitMode& mode,
              std::vector<ConfigError>& errors) {
    const toml::node* n = t.get("wait");
    if (n == nullptr) {
        return false;
    }
    auto text = n->value<std::string>();
    if (!n->is_string() || !text || !qzt::parseWaitMode(text->c_str(), mode)) {
        errors.push_back({lineOf(*n), "\"wait\" must be \"polling\" or \"event\""});
        return false;
    }
    given = true;
    return true;
}

// "postgresql://user:secret@host/db" or "...?password=secret": a secret that
// would sit in a readable config file and in every copy of it.
bool urlHasPassword(const std::string& url) {
    size_t start = url.find("://") + 3;
    size_t end = url.find_first_of("/?", start);
    std::string authority = url.substr(start, end == std::string::npos ? end : end - start);
    size_t at = authority.rfind('@');
    if (at != std::string::npos && authority.substr(0, at).find(':') != std::string::npos) {
        return true;
    }
    size_t query = url.find('?');
    if (query == std::string::npos) {
        return false;
    }
    std::string params = "&" + url.substr(query + 1);
    return params.find("&password=") != std::string::npos;
}

void parseStore(const toml::table& doc, Config& out, std::vector<ConfigError>& errors) {
    const toml::node* n = doc.get("store");
    if (n == nullptr) {
        errors.push_back({0, "missing [store] table"});
        return;
    }
    const toml::table* t = n->as_table();
    if (t == nullptr) {
        errors.push_back({lineOf(*n), "\"store\" must be a table"});
        return;
    }
    refuseUnknownKeys(*t, {"url"}, "[store]", errors);
    if (readString(*t, "url", out.storeUrl, true, lineOf(*t), "[store]", errors)) {
        const toml::node& u = *t->get("url");
        bool sqlite = out.storeUrl.rfind("sqlite://", 0) == 0 && out.storeUrl.size() > 9;
        bool pg = out.storeUrl.rfind("postgresql://", 0) == 0 ||
                  out.storeUrl.rfind("postgres://", 0) == 0;
        if (!sqlite && !pg) {
            errors.push_back({lineOf(u),
                              "store url must start with sqlite:// (followed by a "
                              "path) or postgresql://"});
        } else if (pg && urlHasPassword(out.storeUrl)) {
            errors.push_back({lineOf(u),
                              "store url holds a password; put it in the service "
                              "user's ~/.pgpass (or PGPASSFILE) instead"});
        }
    }
}

void parseService(const toml::table& doc, Config& out, std::vector<ConfigError>& errors) {
    const toml::node* n = doc.get("service");
    if (n == nullptr) {
        return;
    }
    const toml::table* t = n->as_table();
    if (t == nullptr) {
        errors.push_back({lineOf(*n), "\"service\" must be a table"});
        return;
    }
    refuseUnknownKeys(*t, {"status_seconds", "wait"}, "[service]", errors);
    int64_t v = out.statusSeconds;
    readInt(*t, "status_seconds", 1, 86400, v, false, lineOf(*t), "[service]", errors);
    out.statusSeconds = static_cast<int>(v);
    readWait(*t, out.waitGiven, out.wait, errors);
}

void parseDevices(const toml::table& doc, Config& out, std::vector<ConfigError>& errors) {
    const toml::node* n = doc.get("device");
    if (n == nullptr) {
        errors.push_back({0, "no [[device]] configured"});
        return;
    }
    const toml::array* a = n->as_array();
    if (a == nullptr || !a->is_array_of_tables()) {
        errors.push_back({lineOf(*n), "\"device\" must be written as [[device]] tables"});
        return;
    }
    std::set<std::string> names;
    std::set<std::pair<std::string, int>> endpoints;
    for (const toml::node& e : *a) {
        const toml::table& t = *e.as_table();
        DeviceConfig d;
        d.line = lineOf(t);
        const std::string where = "[[device]]";
        refuseUnknownKeys(t, {"name", "address", "port", "poll_ms", "wait"}, where, errors);
        d.waitGiven = out.waitGiven;
        d.wait = out.wait;
        readWait(t, d.waitGiven, d.wait, errors);
        if (readString(t, "name", d.name, true, d.line, where, errors)) {
            const toml::node& nn = *t.get("name");
            bool printable = !d.name.empty() && d.name.size() <= 64;
            for (char c : d.name) {
                printable = printable && static_cast<unsigned char>(c) >= 0x20 && c != 0x7F;
            }
            if (!printable) {
                errors.push_back({lineOf(nn), "device name must be 1 to 64 printable characters"});
            } else if (!names.insert(d.name).second) {
                errors.push_back({lineOf(nn), "device name \"" + d.name + "\" used twice"});
            }
        }
        if (readString(t, "address", d.address, true, d.line, where, errors)) {
            in_addr ignored{};
            if (inet_pton(AF_INET, d.address.c_str(), &ignored) != 1) {
                errors.push_back(
                    {lineOf(*t.get("address")),
                     "address \"" + d.address + "\" is not a dotted-quad IPv4 address"});
            }
        }
        int64_t port = 0;
        if (readInt(t, "port", 1, 65535, port, true, d.line, where, errors)) {
            d.port = static_cast<int>(port);
            if (!endpoints.insert({d.address, d.port}).second) {
                errors.push_back(
                    {lineOf(*t.get("port")),
                     "device " + d.address + ":" + std::to_string(d.port) + " configured twice"});
            }
        }
        int64_t poll = d.pollMs;
        readInt(t, "poll_ms", 10, 3600000, poll, false, d.line, where, errors);
        d.pollMs = static_cast<int>(poll);
        out.devices.push_back(d);
    }
}

bool parseFieldType(const std::string& text, FieldSpec::Type& type) {
    static const std::pair<const char*, FieldSpec::Type> kTypes[] = {
        {"number", FieldSpec::Type::Number},
        {"bcd_time", FieldSpec::Type::BcdTime},
        {"bcd_amount", FieldSpec::Type::BcdAmount},
        {"byte", FieldSpec::Type::Byte},
    };
    for (const auto& [name, t] : kTypes) {
        if (text == name) {
            type = t;
            return true;
        }
    }
    return false;
}

void parseLayout(const toml::table& doc, Config& out, std::vector<ConfigError>& errors) {
    const toml::node* n = doc.get("layout");
    if (n == nullptr) {
        return;
    }
    const toml::table* t = n->as_table();
    if (t == nullptr) {
        errors.push_back({lineOf(*n), "\"layout\" must be a table"});
        return;
    }
    refuseUnknownKeys(*t, {"field"}, "[layout]", errors);
    const toml::node* f = t->get("field");
    if (f == nullptr) {
        return;
    }
    const toml::array* a = f->as_array();
    if (a == nullptr || !a->is_array_of_tables()) {
        errors.push_back({lineOf(*f), "layout fields must be written as [[layout.field]] tables"});
        return;
    }
    static const std::set<std::string> kReserved = {"id", "device", "payload", "collected_at"};
    std::set<std::string> names;
    for (const toml::node& e : *a) {
        const toml::table& ft = *e.as_table();
        FieldSpec entry;
        entry.line = lineOf(ft);
        const std::string where = "[[layout.field]]";
        refuseUnknownKeys(ft, {"name", "offset", "length", "type"}, where, errors);
        if (readString(ft, "name", entry.name, true, entry.line, where, errors)) {
            int line = lineOf(*ft.get("name"));
            if (!isValidColumnName(entry.name) || kReserved.count(entry.name) != 0) {
                errors.push_back({line, "field name \"" + entry.name +
                                            "\" must be a lower-case word ([a-z][a-z0-9_]*, at "
                                            "most 40 characters) other than id, device, payload "
                                            "and collected_at"});
            } else if (!names.insert(entry.name).second) {
                errors.push_back({line, "field \"" + entry.name + "\" defined twice"});
            }
        }
        int64_t offset = 0;
        readInt(ft, "offset", 0, 2047, offset, true, entry.line, where, errors);
        entry.offset = static_cast<size_t>(offset);
        std::string type;
        if (readString(ft, "type", type, true, entry.line, where, errors) &&
            !parseFieldType(type, entry.type)) {
            errors.push_back(
                {lineOf(*ft.get("type")),
                 "field type \"" + type + "\" is not one of number, bcd_time, bcd_amount, byte"});
        }
        int64_t length = entry.type == FieldSpec::Type::BcdTime ? 6 : 1;
        int64_t maxLength = entry.type == FieldSpec::Type::Number      ? 8
                            : entry.type == FieldSpec::Type::BcdAmount ? 9
                            : entry.type == FieldSpec::Type::BcdTime   ? 6
                                                                       : 1;
        int64_t minLength = entry.type == FieldSpec::Type::BcdTime ? 6 : 1;
        readInt(ft, "length", minLength, maxLength, length, false, entry.line, where, errors);
        entry.length = static_cast<size_t>(length);
        out.layout.push_back(entry);
    }
}

}  // namespace

std::string formatConfigError(const std::string& path, const ConfigError& e) {
    return path + (e.line > 0 ? ":" + std::to_string(e.line) : std::string()) + ": " + e.reason;
}

void addConfigCheck(ConfigCheck check) {
    extraChecks().push_back(std::move(check));
}

void addConfigKeys(const std::string& table, const std::vector<std::string>& keys) {
    extraKeys()[table].insert(keys.begin(), keys.end());
}

bool isValidColumnName(const std::string& name) {
    if (name.empty() || name.size() > 40 || name[0] < 'a' || name[0] > 'z') {
        return false;
    }
    for (char c : name) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) {
            return false;
        }
    }
    return true;
}

const char* fieldTypeName(FieldSpec::Type type) {
    switch (type) {
        case FieldSpec::Type::Number:
            return "number";
        case FieldSpec::Type::BcdTime:
            return "bcd_time";
        case FieldSpec::Type::BcdAmount:
            return "bcd_amount";
        case FieldSpec::Type::Byte:
            return "byte";
    }
    return "?";
}

bool parseConfig(const std::string& text, Config& out, std::vector<ConfigError>& errors) {
    size_t before = errors.size();
    try {
        out.document = toml::parse(text);
    } catch (const toml::parse_error& e) {
        errors.push_back({static_cast<int>(e.source().begin.line), std::string(e.description())});
        return false;
    }
    const toml::table& doc = out.document;
    parseStore(doc, out, errors);
    parseService(doc, out, errors);
    parseDevices(doc, out, errors);
    parseLayout(doc, out, errors);
    for (const auto& check : extraChecks()) {
        check(doc, errors);
    }
    return errors.size() == before;
}

bool loadConfig(const std::string& path, Config& out, std::vector<ConfigError>& errors) {
    std::ifstream in(path);
    if (!in) {
        errors.push_back({0, "cannot read the file"});
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    out.path = path;
    return parseConfig(text.str(), out, errors);
}

}  // namespace qztd
