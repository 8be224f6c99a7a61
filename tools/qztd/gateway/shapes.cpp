#include "shapes.h"

namespace qztgw {

nlohmann::json recordJson(const RecordRow& record) {
    nlohmann::json j = {{"id", record.id},
                        {"device", record.device},
                        {"payload", record.payload},
                        {"collected_at", record.collectedAt}};
    for (const auto& field : record.fields) {
        // A layout field never replaces one of the four record columns.
        if (j.contains(field.name)) {
            continue;
        }
        if (field.missing) {
            j[field.name] = nullptr;
        } else if (field.numeric) {
            j[field.name] = field.number;
        } else {
            j[field.name] = field.text;
        }
    }
    return j;
}

nlohmann::json deviceJson(const DeviceState& device) {
    return {
        {"name", device.name},
        {"address", device.address},
        {"port", device.port},
        {"online", device.online},
        {"last_seen", device.lastSeen.empty() ? nlohmann::json() : nlohmann::json(device.lastSeen)},
        {"backlog", device.backlog},
        {"stored", device.stored},
        {"records_lost", device.recordsLost}};
}

}  // namespace qztgw
