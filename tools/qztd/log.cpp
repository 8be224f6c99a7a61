/*
 * Turns one event into one line, JSON or text, and writes it to the logger's stream. The line is
 * built before the mutex is taken, so threads wait for each other just for the write and the
 * flush.
 */
#include "log.h"

#include "store.h"

namespace qztd {

void Logger::event(const std::string& level, const std::string& event, const std::string& device,
                   const std::string& message, const nlohmann::json& fields) {
    std::string line;
    if (m_json) {
        nlohmann::json j = {{"time", utcNow()}, {"level", level}, {"event", event}};
        if (!device.empty()) {
            j["device"] = device;
        }
        j["message"] = message;
        // A field whose key is already there, such as "level", replaces that value in the JSON
        // object.
        for (auto it = fields.begin(); it != fields.end(); ++it) {
            j[it.key()] = it.value();
        }
        // Device names and store errors come from outside: replace what is not UTF-8.
        line = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } else {
        line = utcNow() + " " + level + " " + (device.empty() ? "" : device + ": ") + message;
        // Strings go in bare, other values as JSON: {"devices": 3, "config": "a"} adds " config=a
        // devices=3", sorted by key.
        for (auto it = fields.begin(); it != fields.end(); ++it) {
            line +=
                " " + it.key() + "=" +
                (it.value().is_string()
                     ? it.value().get<std::string>()
                     : it.value().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        }
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    std::fprintf(m_out, "%s\n", line.c_str());
    std::fflush(m_out);
}

}  // namespace qztd
