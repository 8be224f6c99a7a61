#include <qztsdk/outcome.h>

#include "outcome_record.h"

namespace qzt {

namespace {

Outcome initialOutcome() {
    Outcome o;
    o.message = "no operation yet";
    return o;
}

thread_local Outcome t_lastOutcome = initialOutcome();

}  // namespace

Outcome lastOutcome() {
    return t_lastOutcome;
}

const char* outcomeKindName(OutcomeKind kind) {
    switch (kind) {
        case OutcomeKind::Success:
            return "Success";
        case OutcomeKind::Data:
            return "Data";
        case OutcomeKind::MappedStatus:
            return "MappedStatus";
        case OutcomeKind::Refused:
            return "Refused";
        case OutcomeKind::NoAnswer:
            return "NoAnswer";
        case OutcomeKind::SendFailed:
            return "SendFailed";
        case OutcomeKind::BadAnswer:
            return "BadAnswer";
        case OutcomeKind::ArgumentRefused:
            return "ArgumentRefused";
        case OutcomeKind::HandleNotOpen:
            return "HandleNotOpen";
    }
    return "Unknown";
}

namespace internal {

void recordOutcome(const Outcome& outcome) {
    t_lastOutcome = outcome;
}

const Outcome& currentOutcome() {
    return t_lastOutcome;
}

void recordSuccess() {
    Outcome o;
    o.message = "success";
    t_lastOutcome = o;
}

void recordArgumentRefused(const std::string& why) {
    Outcome o;
    o.kind = OutcomeKind::ArgumentRefused;
    o.message = why;
    t_lastOutcome = o;
}

void recordHandleNotOpen(long handle) {
    Outcome o;
    o.kind = OutcomeKind::HandleNotOpen;
    o.message = "handle not open: " + std::to_string(handle);
    t_lastOutcome = o;
}

void recordBadAnswer(const std::string& why) {
    Outcome o = t_lastOutcome;
    o.kind = OutcomeKind::BadAnswer;
    o.message = why;
    t_lastOutcome = o;
}

}  // namespace internal
}  // namespace qzt
