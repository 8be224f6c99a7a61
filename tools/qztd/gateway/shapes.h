// The JSON shapes shared by the HTTP API, the event stream and MQTT, so a
// record or a device looks the same wherever a program meets it.
#ifndef QZT_TOOLS_QZTD_GATEWAY_SHAPES_H
#define QZT_TOOLS_QZTD_GATEWAY_SHAPES_H

#include <nlohmann/json.hpp>

#include "host.h"

namespace qztgw {

// A whole number as JSON: an integer up to 2^53, the largest that every JSON
// reader (a JavaScript client's double included) holds exactly; above it the
// decimal digits as a string, so no reader rounds it.
nlohmann::json exactNumberJson(uint64_t value);

nlohmann::json recordJson(const RecordRow& record);
nlohmann::json deviceJson(const DeviceState& device);

}  // namespace qztgw

#endif  // QZT_TOOLS_QZTD_GATEWAY_SHAPES_H
