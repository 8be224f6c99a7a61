#include <qztsdk/outcome.h>

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "outcome_record.h"

namespace qzt {

namespace {

// The calling thread's outcome, kept in a form with nothing to destroy: a
// thread-local with a destructor is destroyed when its thread ends -- for
// the main thread before the host's exit handlers run -- and an exit handler
// that closes a device, or a call still running at exit, would then record
// into freed memory.  This one stays usable to the very end.
struct StoredOutcome {
    static constexpr size_t kMessageCapacity = 256;  // longer texts are cut

    OutcomeKind kind;
    int status;
    int answerKind;
    int tries;
    char message[kMessageCapacity];  // NUL-terminated unless full

    void store(const Outcome& o) {
        kind = o.kind;
        status = o.status;
        answerKind = o.answerKind;
        tries = o.tries;
        const size_t length = std::min(o.message.size(), kMessageCapacity);
        memcpy(message, o.message.data(), length);
        if (length < kMessageCapacity)
            message[length] = '\0';
    }
    Outcome load() const {
        Outcome o;
        o.kind = kind;
        o.status = status;
        o.answerKind = answerKind;
        o.tries = tries;
        o.message.assign(message, strnlen(message, kMessageCapacity));
        return o;
    }
};
static_assert(std::is_trivially_destructible<StoredOutcome>::value,
              "the outcome store must outlive every call, also at exit");

thread_local StoredOutcome t_lastOutcome = {OutcomeKind::Success, -1, -1, 0, "no operation yet"};

}  // namespace

Outcome lastOutcome() {
    return t_lastOutcome.load();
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
    t_lastOutcome.store(outcome);
}

Outcome currentOutcome() {
    return t_lastOutcome.load();
}

void recordSuccess() {
    Outcome o;
    o.message = "success";
    t_lastOutcome.store(o);
}

void recordArgumentRefused(const std::string& why) {
    Outcome o;
    o.kind = OutcomeKind::ArgumentRefused;
    o.message = why;
    t_lastOutcome.store(o);
}

void recordHandleNotOpen(long handle) {
    Outcome o;
    o.kind = OutcomeKind::HandleNotOpen;
    o.message = "handle not open: " + std::to_string(handle);
    t_lastOutcome.store(o);
}

void recordBadAnswer(const std::string& why) {
    Outcome o = t_lastOutcome.load();
    o.kind = OutcomeKind::BadAnswer;
    o.message = why;
    t_lastOutcome.store(o);
}

}  // namespace internal
}  // namespace qzt
