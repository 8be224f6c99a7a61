// Parts of qztd that run beside the collector (the gateway, for example).
// A part registers itself in registerParts() (parts.cpp): a config check for
// its own tables, and a factory that starts it once the collector runs.  Its
// tables and keys are declared in the key table (config_keys.h) beside the
// code that reads them.
#ifndef QZT_TOOLS_QZTD_PARTS_H
#define QZT_TOOLS_QZTD_PARTS_H

#include <functional>
#include <memory>
#include <string>

#include "collector.h"
#include "log.h"

namespace qztd {

// A running part; destroying it stops it.  Parts are destroyed before the
// collector stops, in the reverse order of their start.
class ServicePart {
public:
    virtual ~ServicePart() = default;
};

// Starts a part for the running collector; null with `error` set when it
// cannot start (qztd then stops and exits 1).  A part may also return null
// without an error when its tables are absent from the config.
using ServicePartFactory = std::function<std::unique_ptr<ServicePart>(
    Collector& collector, Logger& log, std::string& error)>;

void addServicePart(ServicePartFactory factory);
const std::vector<ServicePartFactory>& serviceParts();

// Called at program start, before the config is read; later calls do
// nothing.
void registerParts();

}  // namespace qztd

#endif  // QZT_TOOLS_QZTD_PARTS_H
