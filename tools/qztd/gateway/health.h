// The service's health as monitoring and a load balancer read it: how many
// lanes this collector holds and how many of them answer.
//
//   "ok"            200  every lane held here answers
//   "degraded"      200  some do not (named in "offline_devices")
//   "down"          503  none of them answers
//   "standby"       200  this collector holds no lane (another one collects)
//   "store failing" 503  the store refuses records
#ifndef QZT_TOOLS_QZTD_GATEWAY_HEALTH_H
#define QZT_TOOLS_QZTD_GATEWAY_HEALTH_H

#include <nlohmann/json.hpp>
#include <vector>

#include "host.h"

namespace qztgw {

struct Health {
    int http = 200;
    nlohmann::json body;
};

Health assessHealth(const std::vector<DeviceState>& devices, const StoreHealth& store,
                    size_t boards);

}  // namespace qztgw

#endif  // QZT_TOOLS_QZTD_GATEWAY_HEALTH_H
