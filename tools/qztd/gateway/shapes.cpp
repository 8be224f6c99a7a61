/*
 * Builds the JSON objects for records and devices. A record starts from its fixed columns and then
 * takes in the layout's fields, with numeric ones passing through exactNumberJson; a device is one
 * flat object in which unknown values appear as null, so its keys are the same in every state.
 */
#include "shapes.h"

namespace qztgw {

nlohmann::json exactNumberJson(uint64_t value) {
    constexpr uint64_t kLargestExactDouble = uint64_t{1} << 53;
    // 9007199254740992 (2^53) still goes out as a number; 9007199254740993, which a double would
    // round, goes out as a string.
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
    if (!record.collectedAtText.empty()) {
        j["collected_at_text"] = record.collectedAtText;
    }
    for (const auto& field : record.fields) {
        // A layout field never replaces one of the record columns.
        if (j.contains(field.name) || j.contains(field.name + "_text")) {
            // The check also sees keys added by earlier fields, so the first of two fields with
            // the same name wins.
            continue;
        }
        // Beside the raw value its text for people, made by the one rendering.
        j[field.name + "_text"] = field.missing ? nlohmann::json() : nlohmann::json(field.display);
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
    // An empty string or a negative backlog means unknown and becomes null, which keeps a backlog
    // of 0 distinct from having no figure.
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
        {"offline_since",
         device.offlineSince.empty() ? nlohmann::json() : nlohmann::json(device.offlineSince)},
        {"last_seen_text",
         device.lastSeenText.empty() ? nlohmann::json() : nlohmann::json(device.lastSeenText)},
        {"offline_since_text", device.offlineSinceText.empty()
                                   ? nlohmann::json()
                                   : nlohmann::json(device.offlineSinceText)},
        {"records_lost", device.recordsLost}};
}

}  // namespace qztgw
