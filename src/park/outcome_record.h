// Recording the calling thread's outcome (see qztsdk/outcome.h).
#ifndef QZTSDK_SRC_PARK_OUTCOME_RECORD_H
#define QZTSDK_SRC_PARK_OUTCOME_RECORD_H

#include <qztsdk/outcome.h>

#include <string>

namespace qzt {
namespace internal {

// Replaces the calling thread's outcome.
void recordOutcome(const Outcome& outcome);

// The calling thread's outcome, for the layers that refine it (a plain call
// that judges a result string further).
Outcome currentOutcome();

// Shorthands for the outcomes that carry no answer.
void recordSuccess();
void recordArgumentRefused(const std::string& why);
void recordHandleNotOpen(long handle);
void recordBadAnswer(const std::string& why);

}  // namespace internal
}  // namespace qzt

#endif  // QZTSDK_SRC_PARK_OUTCOME_RECORD_H
