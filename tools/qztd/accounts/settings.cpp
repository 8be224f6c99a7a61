/*
 * Reads the session limits and hash costs from the parsed TOML document. A mistake is added to
 * `errors` with its line and reading goes on with the default in its place, so one pass reports
 * them all; callers must look at `errors` before they use the settings. parseDuration also serves
 * the command line's token lifetimes.
 */
#include "settings.h"

#include "config_keys.h"

namespace qztacc {

namespace {

using qztd::ConfigTableDecl;
using qztd::ConfigTableKind;

// The accounts' keys, as `qztd check` accepts them and `man qztd` lists them.
const ConfigTableDecl kHttpSessionKeys{
    "http",
    ConfigTableKind::Unspecified,
    "",
    "",
    {{"session_idle",
      "a dashboard session ends after this long without a request: \"30m\", \"2h\", ... "
      "(default 30m)"},
     {"session_lifetime", "and after this long in all (default 12h)"}}};
// The ranges and defaults in these texts are repeated by hand: a change to the checks in
// readAccountSettings or to HashCost must be made here too.
const ConfigTableDecl kAccountsKeys{
    "accounts",
    ConfigTableKind::Table,
    "The cost of the users' password hashes (argon2id); the defaults are the strong ones.",
    "",
    {{"hash_passes", "argon2id passes, 1 to 100 (default 3)"},
     {"hash_memory_kib", "argon2id memory in KiB, 8 to 4194304 (default 65536)"}}};

// 0 stands for "no line", for a key that is not in the file.
int lineOf(const toml::node* node) {
    return node != nullptr ? static_cast<int>(node->source().begin.line) : 0;
}

void readDuration(const toml::table* http, const char* key, int64_t& out,
                  std::vector<qztd::ConfigError>& errors) {
    // A missing section or key leaves `out` at the default it came with.
    const toml::node* node = http != nullptr ? http->get(key) : nullptr;
    if (node == nullptr) {
        return;
    }
    auto text = node->value<std::string>();
    // A bare number such as 30 is refused, since it has no unit. parseDuration writes `out` only
    // on success, so the default survives a bad value.
    if (!node->is_string() || !text || !parseDuration(*text, out)) {
        errors.push_back({lineOf(node), std::string(key) +
                                            " in [http] must be a duration such as \"30m\", "
                                            "\"12h\" or \"90s\""});
    }
}

}  // namespace

bool parseDuration(const std::string& text, int64_t& seconds) {
    // At least one digit and a unit, at most nine digits: even "999999999d" is about 8.6e13
    // seconds, so neither stoll nor the multiplication can overflow.
    if (text.size() < 2 || text.size() > 10) {
        return false;
    }
    const std::string digits = text.substr(0, text.size() - 1);
    if (digits.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    int64_t unit = 0;
    switch (text.back()) {
        case 's':
            unit = 1;
            break;
        case 'm':
            unit = 60;
            break;
        case 'h':
            unit = 3600;
            break;
        case 'd':
            unit = 86400;
            break;
        default:
            return false;
    }
    // "12h" gives 12 * 3600 = 43200. "0s" is refused, which leaves 0 free for callers to use as a
    // special value.
    const int64_t value = std::stoll(digits) * unit;
    if (value <= 0) {
        return false;
    }
    seconds = value;
    return true;
}

AccountSettings readAccountSettings(const toml::table& document,
                                    std::vector<qztd::ConfigError>& errors) {
    AccountSettings settings;
    const toml::table* http = document["http"].as_table();
    readDuration(http, "session_idle", settings.sessionIdleSeconds, errors);
    readDuration(http, "session_lifetime", settings.sessionLifetimeSeconds, errors);
    if (settings.sessionIdleSeconds > settings.sessionLifetimeSeconds && http != nullptr) {
        errors.push_back({lineOf(http->get("session_idle")),
                          "session_idle in [http] must not exceed session_lifetime"});
    }
    const toml::node* node = document.get("accounts");
    if (node == nullptr) {
        return settings;
    }
    const toml::table* section = node->as_table();
    if (section == nullptr) {
        errors.push_back({lineOf(node), "[accounts] must be a section"});
        return settings;
    }
    // Going through the keys present, not looking up the known ones, is what catches a typo:
    // "hash_pass" is reported and does not silently leave the default cost.
    for (const auto& [key, value] : *section) {
        const std::string name(key.str());
        const toml::node* item = &value;
        auto n = item->value<int64_t>();
        if (name == "hash_passes") {
            // The type is checked as well because value<int64_t>() also converts a whole float
            // such as 3.0. The range is checked while the number is signed, so a negative one
            // cannot wrap in the cast.
            if (!item->is_integer() || !n || *n < static_cast<int64_t>(kMinPasses) || *n > 100) {
                errors.push_back(
                    {lineOf(item),
                     "hash_passes in [accounts] must be a whole number from 1 to 100"});
            } else {
                settings.cost.passes = static_cast<uint64_t>(*n);
            }
        } else if (name == "hash_memory_kib") {
            // The upper bound is 4 * 1024 * 1024 = 4194304 KiB, which is 4 GiB for one hash.
            if (!item->is_integer() || !n || *n < static_cast<int64_t>(kMinMemoryKib) ||
                *n > 4 * 1024 * 1024) {
                errors.push_back({lineOf(item),
                                  "hash_memory_kib in [accounts] must be a whole number from 8 to "
                                  "4194304"});
            } else {
                settings.cost.memoryKib = static_cast<size_t>(*n);
            }
        } else {
            errors.push_back({lineOf(item), "unknown key \"" + name + "\" in [accounts]"});
        }
    }
    return settings;
}

}  // namespace qztacc
