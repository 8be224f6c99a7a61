#include "config.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "config_keys.h"
#include "presentation_config.h"
#include "topic_level.h"

namespace qztd {

namespace {

// The collector's own tables, as `qztd check` accepts them and `man qztd`
// lists them.
const ConfigTableDecl kStoreKeys{
    "store",
    ConfigTableKind::Table,
    "Where the records go (required).",
    "",
    {{"url",
      "sqlite:///absolute/path.db, sqlite://relative/path.db or a libpq URI "
      "postgresql://user@host:port/database (no password: use ~/.pgpass)"},
     {"batch_max", "records per commit at most, 1 to 10000 (default 256)"},
     {"batch_wait_ms",
      "how long a commit may wait for more records, 0 to 1000 milliseconds (default 0: a "
      "commit starts as soon as the store is free)"}}};
const ConfigTableDecl kServiceKeys{
    "service",
    ConfigTableKind::Table,
    "Settings of the whole service (optional).",
    "",
    {{"status_seconds", "seconds between two status lines, 1 to 86400 (default 60)"},
     {"id",
      "this collector among those sharing a store: its MQTT status topic and client id, 1 to "
      "64 of A-Z a-z 0-9 . _ - (default: the host name)"},
     {"wait",
      "\"polling\" or \"event\": every device's and board's wait mode unless it "
      "has its own (default: QZTSDK_WAIT, else polling)"},
     {"late_answer_ms",
      "quiet window in milliseconds, 20 to 60000: how long after a send an answer may "
      "still arrive; a read that repeats a stored record is believed only after it "
      "(default 1040; at least the link's worst round trip)"},
     {"verify_deletions",
      "true or false: read the record count around every deletion to see a deletion "
      "that removed two records (default: on in the event wait, else off)"}}};
const ConfigTableDecl kDeviceKeys{
    "device",
    ConfigTableKind::ArrayOfTables,
    "One parking controller to collect from (at least one).",
    "devices",
    {{"name", "unique name of the device in the store, 1 to 64 printable characters"},
     {"address", "the controller's dotted-quad IPv4 address"},
     {"port", "its UDP port, 1 to 65535"},
     {"poll_ms", "idle poll interval in milliseconds, 10 to 3600000 (default 1000)"},
     {"wait", "\"polling\" or \"event\": this device's wait mode (overrides [service] wait)"},
     {"late_answer_ms", "this device's quiet window (overrides [service] late_answer_ms)"},
     {"verify_deletions",
      "true or false: this device's deletion check (overrides [service] verify_deletions)"}}};
const ConfigTableDecl kLayoutKeys{"layout",
                                  ConfigTableKind::Table,
                                  "The record layout (optional).",
                                  "",
                                  {{"field", "the fields, written as [[layout.field]] tables"}}};
const ConfigTableDecl kLayoutFieldKeys{
    "layout.field",
    ConfigTableKind::ArrayOfTables,
    "A record field also stored in a column of its own.",
    "layout fields",
    {{"name",
      "column name: [a-z][a-z0-9_]*, at most 40 characters, other than id, device, "
      "payload and collected_at"},
     {"offset", "byte offset in the record, 0 to 2047"},
     {"length", "bytes: number 1 to 8, bcd_amount 1 to 9, bcd_time always 6, byte always 1"},
     {"type",
      "number (big-endian unsigned), bcd_time (YY MM DD hh mm ss), bcd_amount "
      "(packed BCD digits) or byte"},
     {"role",
      "\"sequence\" (optional, one field of type number or byte): the controller's "
      "record number; a record whose number does not follow the last stored one is "
      "stored only after a quiet re-read confirms it"}}};

std::vector<ConfigCheck>& extraChecks() {
    static std::vector<ConfigCheck> checks;
    return checks;
}

int lineOf(const toml::node& n) {
    return static_cast<int>(n.source().begin.line);
}

// Reports every key of `section` that the key table does not declare for
// `table` (config_keys.h).
void refuseUnknownKeys(const toml::table& section, const char* table,
                       std::vector<ConfigError>& errors) {
    for (const auto& unknown : unknownKeys(section, table)) {
        errors.push_back({unknown.line, unknown.reason});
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

// %XX sequences decoded, as libpq reads the parts of a URL.
std::string percentDecoded(const std::string& text) {
    auto hex = [](char c) {
        return c >= '0' && c <= '9'   ? c - '0'
               : c >= 'a' && c <= 'f' ? c - 'a' + 10
               : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                      : -1;
    };
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 &&
            hex(text[i + 2]) >= 0) {
            out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Reads "late_answer_ms" and "verify_deletions"; keeps what is absent.
void readDrainSettings(const toml::table& t, const std::string& where, DrainSettings& out,
                       std::vector<ConfigError>& errors) {
    int64_t late = out.lateAnswerMs;
    readInt(t, "late_answer_ms", 20, 60000, late, false, lineOf(t), where, errors);
    out.lateAnswerMs = static_cast<int>(late);
    if (const toml::node* n = t.get("verify_deletions")) {
        if (!n->is_boolean()) {
            errors.push_back({lineOf(*n), "\"verify_deletions\" must be true or false"});
        } else {
            out.verifyGiven = true;
            out.verifyDeletions = *n->value<bool>();
        }
    }
}

// "postgresql://user:secret@host/db" or "...?password=secret" (the key
// possibly percent-encoded): a secret that would sit in a readable config
// file and in every copy of it.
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
    const std::string params = url.substr(query + 1);
    for (size_t begin = 0; begin <= params.size();) {
        size_t amp = params.find('&', begin);
        std::string pair = params.substr(begin, amp == std::string::npos ? amp : amp - begin);
        if (percentDecoded(pair.substr(0, pair.find('='))) == "password") {
            return true;
        }
        if (amp == std::string::npos) {
            break;
        }
        begin = amp + 1;
    }
    return false;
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
    refuseUnknownKeys(*t, "store", errors);
    int64_t v = out.batchMax;
    readInt(*t, "batch_max", 1, 10000, v, false, lineOf(*t), "[store]", errors);
    out.batchMax = static_cast<int>(v);
    v = out.batchWaitMs;
    readInt(*t, "batch_wait_ms", 0, 1000, v, false, lineOf(*t), "[store]", errors);
    out.batchWaitMs = static_cast<int>(v);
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
    refuseUnknownKeys(*t, "service", errors);
    readTimezone(*t, out, errors);
    readDrainSettings(*t, "[service]", out.drain, errors);
    if (readString(*t, "id", out.collectorId, false, lineOf(*t), "[service]", errors) &&
        !isValidCollectorId(out.collectorId)) {
        errors.push_back({lineOf(*t->get("id")),
                          "[service] id must be 1 to 64 letters, digits, '.', '_' or '-'"});
    }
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
        refuseUnknownKeys(t, "device", errors);
        d.drain = out.drain;
        readDrainSettings(t, where, d.drain, errors);
        d.waitGiven = out.waitGiven;
        d.wait = out.wait;
        readWait(t, d.waitGiven, d.wait, errors);
        if (readString(t, "name", d.name, true, d.line, where, errors)) {
            const toml::node& nn = *t.get("name");
            bool printable = !d.name.empty() && d.name.size() <= 64;
            for (char c : d.name) {
                printable = printable && static_cast<unsigned char>(c) >= 0x20 && c != 0x7F;
            }
            const std::string topicProblem = topicLevelProblem(d.name);
            if (!printable) {
                errors.push_back({lineOf(nn), "device name must be 1 to 64 printable characters"});
            } else if (!topicProblem.empty()) {
                errors.push_back({lineOf(nn), "device name \"" + d.name + "\" " + topicProblem +
                                                  "; it must be usable as an MQTT topic level"});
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
    refuseUnknownKeys(*t, "layout", errors);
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
    bool sequenceSeen = false;
    for (const toml::node& e : *a) {
        const toml::table& ft = *e.as_table();
        FieldSpec entry;
        entry.line = lineOf(ft);
        const std::string where = "[[layout.field]]";
        refuseUnknownKeys(ft, "layout.field", errors);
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
        readPresentation(ft, entry, errors);
        std::string role;
        if (readString(ft, "role", role, false, entry.line, where, errors)) {
            const int line = lineOf(*ft.get("role"));
            if (role != "sequence") {
                errors.push_back({line, "field role \"" + role + "\" is not \"sequence\""});
            } else if (entry.type != FieldSpec::Type::Number &&
                       entry.type != FieldSpec::Type::Byte) {
                errors.push_back({line, "a sequence field must be of type number or byte"});
            } else if (sequenceSeen) {
                errors.push_back({line, "only one field may have role = \"sequence\""});
            } else {
                entry.sequence = sequenceSeen = true;
            }
        }
        out.layout.push_back(entry);
    }
}

// Why the file cannot be read, and what the service needs: the package
// installs it owned by root, group qztd, mode 0640.
std::string userName(uid_t uid) {
    const passwd* p = getpwuid(uid);
    return p != nullptr ? std::string(p->pw_name) : "uid " + std::to_string(uid);
}

std::string groupName(gid_t gid) {
    const group* g = getgrgid(gid);
    return g != nullptr ? std::string(g->gr_name) : "gid " + std::to_string(gid);
}

std::string cannotReadReason(const std::string& path, int error) {
    std::string reason = "cannot read the file: " + std::string(std::strerror(error));
    struct stat info {};
    if (error == EACCES && stat(path.c_str(), &info) == 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
        reason += " (owner " + userName(info.st_uid) + ", group " + groupName(info.st_gid) +
                  ", mode " + mode + "; qztd runs as " + userName(geteuid()) +
                  "; the service needs owner root, group qztd, mode 0640)";
    }
    return reason;
}

}  // namespace

std::string formatConfigError(const std::string& path, const ConfigError& e) {
    return path + (e.line > 0 ? ":" + std::to_string(e.line) : std::string()) + ": " + e.reason;
}

void addConfigCheck(ConfigCheck check) {
    extraChecks().push_back(std::move(check));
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

bool isValidCollectorId(const std::string& id) {
    if (id.empty() || id.size() > 64) {
        return false;
    }
    for (char c : id) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '_' || c == '-';
        if (!ok) {
            return false;
        }
    }
    return true;
}

std::string defaultCollectorId() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) {
        return "qztd";
    }
    std::string id;
    for (const char* p = name; *p != '\0'; ++p) {
        id += isValidCollectorId(std::string(1, *p)) ? *p : '-';
    }
    return id.empty() ? "qztd" : id.substr(0, 64);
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
    if (out.collectorId.empty()) {
        out.collectorId = defaultCollectorId();
    }
    parseDevices(doc, out, errors);
    parseLayout(doc, out, errors);
    checkTextNames(out.layout, errors);
    readStats(doc, out, errors);
    for (const auto& unknown : unknownTopLevelEntries(doc)) {
        errors.push_back({unknown.line, unknown.reason});
    }
    for (const auto& check : extraChecks()) {
        check(doc, errors);
    }
    return errors.size() == before;
}

bool loadConfig(const std::string& path, Config& out, std::vector<ConfigError>& errors) {
    // open(2) rather than a stream: its errno is the reason to report.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info {};
    if (fd >= 0 && fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
        close(fd);
        fd = -1;
        errno = EISDIR;
    }
    if (fd < 0) {
        errors.push_back({0, cannotReadReason(path, errno)});
        return false;
    }
    std::string text;
    char buffer[65536];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<size_t>(n));
    }
    int readError = errno;
    close(fd);
    if (n < 0) {
        errors.push_back({0, cannotReadReason(path, readError)});
        return false;
    }
    out.path = path;
    return parseConfig(text, out, errors);
}

}  // namespace qztd
