#include "drain.h"

#include <qztsdk/IVok.h>

#include <cctype>
#include <mutex>

namespace qzttools {

namespace {

const char kRecordPrefix[] = "05##";

// Answers that came too late for their own exchange are still queued on the
// device's socket; the command exchange drops only one of them and the
// deletion none.  A stale record answer read as the answer of the next read
// would make step 2 delete an unread record, so the queue is emptied before
// every read and deletion.  Bounded: a controller sends one answer per frame.
constexpr int kStaleDatagramsDropped = 8;

}  // namespace

bool recordFromReadResult(const std::string& result, std::string& payload, bool& empty) {
    empty = result == "0";
    const size_t prefix = sizeof kRecordPrefix - 1;
    if (result.size() <= prefix || result.compare(0, prefix, kRecordPrefix) != 0) {
        return false;
    }
    std::string hex = result.substr(prefix);
    if (hex.size() % 2 != 0) {
        return false;
    }
    for (char& c : hex) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) {
            return false;
        }
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    payload = std::move(hex);
    return true;
}

RecordDrain::RecordDrain(IVok& device, std::string lastStored)
    : m_device(device), m_lastStored(std::move(lastStored)) {}

void RecordDrain::discardStaleInput() {
    std::lock_guard<std::mutex> lock(m_device.m_mutex);
    if (m_device.m_dataTunnel == nullptr) {
        return;
    }
    for (int i = 0; i < kStaleDatagramsDropped; ++i) {
        m_device.m_dataTunnel->resetRecvBuffer();
    }
}

std::string RecordDrain::readOldest(bool& empty, bool& failed) {
    discardStaleInput();
    std::string payload;
    failed = !recordFromReadResult(m_device.park_readRecord(), payload, empty) && !empty;
    return payload;
}

bool RecordDrain::deleteOldest() {
    discardStaleInput();
    return m_device.park_deleteRecord() == "0";
}

RecordDrain::Step RecordDrain::step(const Persist& persist, const MayDelete& mayDelete) {
    Step s;
    bool empty = false;
    bool failed = false;
    s.payload = readOldest(empty, failed);
    if (failed) {
        s.outcome = Outcome::DeviceFailed;
        return s;
    }
    if (empty) {
        s.outcome = Outcome::Empty;
        return s;
    }
    if (!m_lastStored.empty() && s.payload == m_lastStored) {
        // Stored before, deletion lost or never sent: finish it.
        if (mayDelete && !mayDelete()) {
            s.outcome = Outcome::StoreFailed;
            return s;
        }
        s.outcome = Outcome::AlreadyStored;
        s.deleteConfirmed = deleteOldest();
        return s;
    }
    if (!persist(s.payload)) {
        s.outcome = Outcome::StoreFailed;
        return s;
    }
    // Committed: from here on the record counts as stored, deleted or not.
    m_lastStored = s.payload;
    if (mayDelete && !mayDelete()) {
        s.outcome = Outcome::StoreFailed;
        return s;
    }
    s.outcome = Outcome::Stored;
    s.deleteConfirmed = deleteOldest();
    return s;
}

const char* outcomeName(RecordDrain::Outcome outcome) {
    switch (outcome) {
        case RecordDrain::Outcome::Stored:
            return "stored";
        case RecordDrain::Outcome::AlreadyStored:
            return "already stored";
        case RecordDrain::Outcome::Empty:
            return "empty";
        case RecordDrain::Outcome::DeviceFailed:
            return "device failed";
        case RecordDrain::Outcome::StoreFailed:
            return "store failed";
    }
    return "?";
}

}  // namespace qzttools
