#include "shapes.h"

namespace qztgw {

nlohmann::json exactNumberJson(uint64_t value) {
    constexpr uint64_t kLargestExactDouble = uint64_t{1} << 53;
    if (value <= kLargestExactDouble) {
        return value;
    }
    return std::to_string(value);
}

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
            j[field.name] = exactNumberJson(field.number);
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
        {"state", device.state},
        {"owner", device.owner.empty() ? nlohmann::json() : nlohmann::json(device.owner)},
        {"last_seen", device.lastSeen.empty() ? nlohmann::json() : nlohmann::json(device.lastSeen)},
        {"backlog", device.backlog < 0 ? nlohmann::json() : nlohmann::json(device.backlog)},
        {"stored", device.stored},
        {"records_lost", device.recordsLost}};
}

}  // namespace qztgw
