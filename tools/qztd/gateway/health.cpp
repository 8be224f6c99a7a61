/*
 * Condenses device states and the store's state into one status word, an HTTP code and a JSON
 * body. Standby devices don't count as owned, and a failing store outranks whatever the devices
 * report.
 */
#include "health.h"

namespace qztgw {

Health assessHealth(const std::vector<DeviceState>& devices, const StoreHealth& store,
                    size_t boards) {
    int64_t online = 0;
    int64_t owned = 0;
    bool backlogKnown = false;
    int64_t backlog = 0;
    nlohmann::json offline = nlohmann::json::array();
    for (const auto& d : devices) {
        if (d.state == "standby") {
            continue;
        }
        ++owned;
        // With one device online, one offline and one on standby, owned is 2 and online 1:
        // "degraded" with 200, though "devices" still says 3.
        if (d.online) {
            ++online;
        } else {
            offline.push_back(d.name);
        }
        // Only counted backlogs add up; an unknown one is left out, never
        // taken as a number.
        if (d.backlog >= 0) {
            backlogKnown = true;
            backlog += d.backlog;
        }
    }
    Health h;
    std::string status = "ok";
    if (!store.ok) {
        status = "store failing";
        h.http = 503;
    } else if (owned == 0) {
        status = "standby";
    } else if (online == 0) {
        status = "down";
        h.http = 503;
    } else if (online < owned) {
        status = "degraded";
    }
    // The backlog is null when no count is known, which differs from 0; counts of 5 and -1 give 5.
    h.body = {{"status", status},
              {"devices", devices.size()},
              {"owned", owned},
              {"online", online},
              {"offline_devices", offline},
              {"backlog", backlogKnown ? nlohmann::json(backlog) : nlohmann::json()},
              {"boards", boards},
              {"store", {{"ok", store.ok}, {"reason", store.reason}}}};
    if (!store.ok) {
        h.body["error"] = "unavailable";
        h.body["reason"] = "the store fails: " + store.reason;
    } else if (status == "down") {
        h.body["error"] = "unavailable";
        h.body["reason"] = "no lane held by this collector answers";
    }
    return h;
}

}  // namespace qztgw
