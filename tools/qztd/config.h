// The qztd configuration file (TOML): the store, the devices and the record
// layout.  Tables this file does not know ([http], [mqtt], [[board]], ...)
// are kept in Config::document for the parts of qztd that own them; they add
// their own validation with addConfigCheck().
#ifndef QZT_TOOLS_QZTD_CONFIG_H
#define QZT_TOOLS_QZTD_CONFIG_H

#include <qztsdk/wait.h>
#include <toml++/toml.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "render.h"

namespace qztd {

// One field of a record layout: `length` bytes at `offset` of the record.
struct FieldSpec {
    // number, bcd_time, bcd_amount, byte (tools/common/render.h).
    using Type = qzttools::FieldKind;
    std::string name;  // also the store's column name: [a-z][a-z0-9_]*
    size_t offset = 0;
    size_t length = 1;
    Type type = Type::Number;
    bool sequence = false;  // role = "sequence": the controller's record number
    int line = 0;
    // How the value is shown: `scale`, `labels`, `format` of the field.
    qzttools::Presentation presentation = {};
};

// How the drain trusts a read ([service] or per device): the quiet window
// before a read that repeats a stored record is believed, and whether record
// counts are read around every deletion (unset: on in the event wait).
struct DrainSettings {
    int lateAnswerMs = 2 * (500 + 20);  // late_answer_ms
    bool verifyGiven = false;           // verify_deletions given
    bool verifyDeletions = false;
};

struct DeviceConfig {
    std::string name;  // unique; the device's name in the store
    std::string address;
    int port = 0;
    int pollMs = 1000;  // idle poll interval
    // The tunnel's wait ("wait" = "polling" | "event"); without it the
    // [service] value, else the library's default ($QZTSDK_WAIT, else polling).
    bool waitGiven = false;
    qzt::WaitMode wait = qzt::WaitMode::Polling;
    DrainSettings drain;  // the [service] values unless the device has its own
    int line = 0;
};

struct Config {
    std::string path;
    std::string storeUrl;
    int batchMax = 256;   // [store] batch_max: records per commit at most
    int batchWaitMs = 0;  // [store] batch_wait_ms: how long a batch may wait for more records
    std::vector<DeviceConfig> devices;
    std::vector<FieldSpec> layout;  // empty: records are stored opaque only
    int statusSeconds = 60;         // [service] status_seconds: the periodic status line
    // [service] id: this collector among those sharing a store (its MQTT
    // status topic, its client id); the host name when not given.
    std::string collectorId;
    bool waitGiven = false;  // [service] wait: every device's wait unless it has its own
    qzt::WaitMode wait = qzt::WaitMode::Polling;
    std::string timezone;      // [service] timezone: IANA name; "" the host's
    std::string statsCountBy;  // [stats] count_by: the field whose labels are counted
    std::string statsSum;      // [stats] sum: the money field summed
    DrainSettings drain;       // [service] late_answer_ms, verify_deletions
    toml::table document;      // the whole file, unknown tables included
};

struct ConfigError {
    int line = 0;  // 0 when the error has no place in the file
    std::string reason;
};

// "FILE:LINE: REASON" (or "FILE: REASON").
std::string formatConfigError(const std::string& path, const ConfigError& e);

// Validation of a table this file does not know; appends its findings.
using ConfigCheck =
    std::function<void(const toml::table& document, std::vector<ConfigError>& errors)>;
// Registers a check run by every parseConfig/loadConfig after the built-in
// ones.  Call before parsing (e.g. at program start); not thread-safe.
void addConfigCheck(ConfigCheck check);
// Parses `text`; false when `errors` received at least one entry.
bool parseConfig(const std::string& text, Config& out, std::vector<ConfigError>& errors);
bool loadConfig(const std::string& path, Config& out, std::vector<ConfigError>& errors);

// Field value of a decoded record: none (record too short or not BCD), a
// number or a text.
bool isValidColumnName(const std::string& name);
// [service] id: 1 to 64 of [A-Za-z0-9._-] (it becomes an MQTT topic level).
bool isValidCollectorId(const std::string& id);
// The host name, its other characters as '-'.
std::string defaultCollectorId();
const char* fieldTypeName(FieldSpec::Type type);

}  // namespace qztd

#endif  // QZT_TOOLS_QZTD_CONFIG_H
