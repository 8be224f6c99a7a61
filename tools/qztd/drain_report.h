// The collector's side of the exactly-once drain: the drain's options from
// the configuration, and one log line for each step that took the rare path
// (a quiet re-read, a record stored long before, a sequence gap, records
// lost to a double deletion).
#ifndef QZT_TOOLS_QZTD_DRAIN_REPORT_H
#define QZT_TOOLS_QZTD_DRAIN_REPORT_H

#include <qztsdk/wait.h>

#include <string>
#include <vector>

#include "config.h"
#include "drain.h"
#include "log.h"

namespace qztd {

// `mode` is the wait mode the device's tunnel runs in: without an explicit
// verify_deletions, deletions are verified in the event wait, where the two
// record counts cost two fast exchanges.
qzttools::DrainOptions drainOptionsFor(const DeviceConfig& device,
                                       const std::vector<FieldSpec>& layout, qzt::WaitMode mode);

// Logs what a step did beyond the normal path.  The redelete line of a
// record equal to the last stored one stays the collector's.
void reportDrainStep(Logger& log, const std::string& device, const qzttools::RecordDrain::Step& s);

}  // namespace qztd

#endif  // QZT_TOOLS_QZTD_DRAIN_REPORT_H
