// The accounts part's settings: [http] session_idle and session_lifetime,
// and [accounts] hash_passes and hash_memory_kib (the cost of a password
// hash: lower only for tests, the defaults are the strong ones).
#ifndef QZT_TOOLS_QZTD_ACCOUNTS_SETTINGS_H
#define QZT_TOOLS_QZTD_ACCOUNTS_SETTINGS_H

#include <cstdint>
#include <string>
#include <vector>

#include "config.h"
#include "secrets.h"

namespace qztacc {

struct AccountSettings {
    HashCost cost;
    int64_t sessionIdleSeconds = 30 * 60;
    int64_t sessionLifetimeSeconds = 12 * 60 * 60;
};

// Reads the settings of a parsed file; appends what is wrong.
AccountSettings readAccountSettings(const toml::table& document,
                                    std::vector<qztd::ConfigError>& errors);

// "45s", "30m", "12h", "90d" in seconds; false for anything else (or 0).
bool parseDuration(const std::string& text, int64_t& seconds);

}  // namespace qztacc

#endif  // QZT_TOOLS_QZTD_ACCOUNTS_SETTINGS_H
