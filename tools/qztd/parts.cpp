#include "parts.h"

#include <vector>

#include "accounts/part.h"
#include "gateway/part.h"
#include "occupancy/part.h"

namespace qztd {

namespace {
std::vector<ServicePartFactory>& factories() {
    static std::vector<ServicePartFactory> list;
    return list;
}
}  // namespace

void addServicePart(ServicePartFactory factory) {
    factories().push_back(std::move(factory));
}

const std::vector<ServicePartFactory>& serviceParts() {
    return factories();
}

void registerParts() {
    static bool registered = false;  // the tests may call it more than once
    if (registered) {
        return;
    }
    registered = true;
    // Each part adds one line here: its addConfigCheck() and addServicePart().
    // The accounts come first: the gateway's access check asks them.
    qztacc::registerAccountsPart();
    // Parts start in this order; the occupancy adds routes to the gateway.
    qztocc::registerOccupancyPart();
    qztgw::registerGatewayPart();
}

}  // namespace qztd
