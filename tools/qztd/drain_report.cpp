/*
 * Connects the collector with the record drain at both ends: it builds the drain's options from
 * the device configuration and record layout, and turns the unusual results of a step into log
 * events. It keeps no state, so each call depends on its arguments alone.
 */
#include "drain_report.h"

namespace qztd {

qzttools::DrainOptions drainOptionsFor(const DeviceConfig& device,
                                       const std::vector<FieldSpec>& layout, qzt::WaitMode mode) {
    qzttools::DrainOptions o;
    o.lateAnswerMs = device.drain.lateAnswerMs;
    // An explicit setting wins even when it is false; the wait mode decides only when none was
    // given.
    o.verifyDeletions =
        device.drain.verifyGiven ? device.drain.verifyDeletions : mode == qzt::WaitMode::Event;
    // Without a sequence field the option defaults stay; with several, the last one counts.
    for (const FieldSpec& f : layout) {
        if (f.sequence) {
            o.sequenceOffset = f.offset;
            o.sequenceLength = f.length;
        }
    }
    return o;
}

void reportDrainStep(Logger& log, const std::string& device, const qzttools::RecordDrain::Step& s) {
    using Outcome = qzttools::RecordDrain::Outcome;
    // recordsLost leaves out the record that was meant to go, so 2 lost are reported as 3 removed.
    // This test is independent of the two below, so one step can log a loss and a redelete or gap.
    if (s.recordsLost > 0) {
        log.event("error", "records lost", device,
                  "deletion removed " + std::to_string(s.recordsLost + 1) +
                      " records: " + std::to_string(s.recordsLost) +
                      " unread record(s) lost on the controller (a deletion frame arrived twice)",
                  {{"records_lost", s.recordsLost},
                   {"count_before", s.countBefore},
                   {"count_after", s.countAfter}});
    }
    if (s.outcome == Outcome::AlreadyStored && s.olderRecord) {
        log.event("warning", "redelete", device,
                  "oldest record was stored before the last one; deleted it without storing it "
                  "again",
                  {{"payload", s.payload}, {"confirmed", s.deleteConfirmed}});
    }
    if (s.outcome == Outcome::Stored && s.sequenceGap) {
        log.event("warning", "sequence gap", device,
                  "record number does not follow the last stored one; stored after a quiet "
                  "re-read confirmed it",
                  {{"payload", s.payload}});
    }
}

}  // namespace qztd
