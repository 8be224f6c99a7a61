// qztd's log: one line per event on stderr (journald takes it from there),
// as text or, with --json-log, as one JSON object per line.
#ifndef QZT_TOOLS_QZTD_LOG_H
#define QZT_TOOLS_QZTD_LOG_H

#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

namespace qztd {

class Logger {
public:
    explicit Logger(bool json = false, std::FILE* out = stderr) : m_json(json), m_out(out) {}

    // `event` is a short fixed word ("online", "offline", "store", "status",
    // ...); `device` may be empty; `fields` are added to the JSON object and,
    // as key=value, to the text line.  Thread-safe.
    void event(const std::string& level, const std::string& event, const std::string& device,
               const std::string& message, const nlohmann::json& fields = nlohmann::json::object());

    bool json() const { return m_json; }

private:
    std::mutex m_mutex;
    bool m_json;
    std::FILE* m_out;
};

}  // namespace qztd

#endif  // QZT_TOOLS_QZTD_LOG_H
