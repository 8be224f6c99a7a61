#include "drain.h"

#include <qztsdk/IVok.h>

#include <cctype>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace qzttools {

namespace {

const char kRecordPrefix[] = "05##";

// Answers that came too late for their own exchange are still queued on the
// device's socket; the command exchange drops only one of them and the
// deletion none.  A stale record answer read as the answer of the next read
// would make step 2 delete an unread record, so the queue is emptied before
// every read and deletion.  Bounded: a controller sends one answer per frame.
constexpr int kStaleDatagramsDropped = 8;
// Records remembered: all stored within the quiet window, and besides those
// the last few thousand, so that a record stored long ago that comes back
// at the head is still known (a controller holds at most 65,535).
constexpr size_t kRememberedAtLeast = 4096;
constexpr size_t kRememberedAtMost = 65536;
// A record count is asked at most this often for two answers in a row that
// agree, before the deletion is put off.
constexpr int kCountAttempts = 6;

// The big-endian number in bytes [offset, offset + length) of a record given
// as hex text.
bool sequenceOf(const std::string& hex, size_t offset, size_t length, uint64_t& out) {
    if (length == 0 || length > 8 || hex.size() < 2 * (offset + length)) {
        return false;
    }
    out = 0;
    for (size_t i = 0; i < length; ++i) {
        out = out << 8 | std::stoul(hex.substr(2 * (offset + i), 2), nullptr, 16);
    }
    return true;
}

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

RecordDrain::RecordDrain(IVok& device, std::string lastStored, DrainOptions options)
    : m_device(device), m_lastStored(std::move(lastStored)), m_options(options) {}

void RecordDrain::setLastStored(std::string payload) {
    if (!m_lastStored.empty()) {
        remember(m_lastStored);
    }
    m_lastStored = std::move(payload);
}

void RecordDrain::discardStaleInput() {
    std::lock_guard<std::mutex> lock(m_device.m_mutex);
    if (m_device.m_dataTunnel == nullptr) {
        return;
    }
    for (int i = 0; i < kStaleDatagramsDropped; ++i) {
        m_device.m_dataTunnel->resetRecvBuffer();
    }
}

void RecordDrain::remember(const std::string& payload) {
    if (!m_known.insert(payload).second) {
        return;
    }
    const auto now = Clock::now();
    m_recent.push_back({payload, now});
    const auto windowStart = now - std::chrono::milliseconds(m_options.lateAnswerMs);
    while (m_recent.size() > kRememberedAtMost ||
           (m_recent.size() > kRememberedAtLeast && m_recent.front().seen < windowStart)) {
        m_known.erase(m_recent.front().payload);
        m_recent.pop_front();
    }
}

bool RecordDrain::isRemembered(const std::string& payload) const {
    return m_known.count(payload) != 0;
}

bool RecordDrain::sequenceFollows(const std::string& payload) const {
    const size_t length = m_options.sequenceLength;
    if (length == 0 || m_lastStored.empty()) {
        return true;
    }
    uint64_t last = 0;
    uint64_t next = 0;
    if (!sequenceOf(m_lastStored, m_options.sequenceOffset, length, last) ||
        !sequenceOf(payload, m_options.sequenceOffset, length, next)) {
        return false;
    }
    const uint64_t mask = length >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * length)) - 1;
    return ((last + 1) & mask) == next;
}

std::string RecordDrain::readOldest(bool& empty, bool& failed) {
    discardStaleInput();
    std::string payload;
    failed = !recordFromReadResult(m_device.park_readRecord(), payload, empty) && !empty;
    return payload;
}

std::string RecordDrain::quietRead(bool& empty, bool& failed) {
    // The caller's last send was before now, so after the window every
    // answer to it has arrived (or never will); what came is thrown away.
    std::this_thread::sleep_for(std::chrono::milliseconds(m_options.lateAnswerMs));
    return readOldest(empty, failed);
}

// A late or duplicated answer to an earlier count carries an old number and
// would make a deletion look like it removed two records (or none), so a
// count is taken only when two answers in a row agree: a stale answer and
// the next real one differ, unless the number did not change.
bool RecordDrain::countRecords(int64_t& count) {
    long previous = -1;
    for (int i = 0; i < kCountAttempts; ++i) {
        discardStaleInput();
        const std::string r = m_device.park_getRecordCount();
        char* end = nullptr;
        const long n = std::strtol(r.c_str(), &end, 16);
        if (r.size() != 4 || *end != '\0' || n < 0) {
            previous = -1;
            continue;
        }
        if (n == previous) {
            count = n;
            return true;
        }
        previous = n;
    }
    return false;
}

bool RecordDrain::deleteOldest(Step& s) {
    if (m_options.verifyDeletions && !countRecords(s.countBefore)) {
        s.countBefore = -1;
        return false;
    }
    discardStaleInput();
    s.deleteConfirmed = m_device.park_deleteRecord() == "0";
    if (!m_options.verifyDeletions) {
        return true;
    }
    const int64_t previousAfter = m_lastCountAfter;
    m_lastCountAfter = -1;
    if (!countRecords(s.countAfter)) {
        s.countAfter = -1;
        return true;
    }
    if (s.countBefore - s.countAfter > 1) {
        // A count may itself be a late answer: only a count read after a
        // quiet window confirms the loss.  The count before may be an old,
        // higher one too; records only arrive between two deletions, so the
        // count after the last deletion bounds it as well (arrivals since
        // then can hide a loss, never make one up).
        int64_t confirmed = -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(m_options.lateAnswerMs));
        if (countRecords(confirmed)) {
            s.countAfter = confirmed;
            s.quietRead = true;
        }
        int64_t before = s.countBefore;
        if (previousAfter >= 0 && previousAfter < before) {
            before = previousAfter;
        }
        if (before - s.countAfter > 1) {
            s.recordsLost = before - s.countAfter - 1;
        }
    }
    m_lastCountAfter = s.countAfter;
    return true;
}

RecordDrain::Step RecordDrain::step(const Persist& persist, const MayDelete& mayDelete) {
    Step s;
    bool empty = false;
    bool failed = false;
    std::string payload = readOldest(empty, failed);
    if (!failed && !empty) {
        bool known = (!m_lastStored.empty() && payload == m_lastStored) || isRemembered(payload);
        if (known || !sequenceFollows(payload)) {
            // Maybe a stale answer: only a read after the quiet window decides.
            s.quietRead = true;
            payload = quietRead(empty, failed);
            if (!failed && !empty) {
                known = (!m_lastStored.empty() && payload == m_lastStored) || isRemembered(payload);
                s.sequenceGap = !known && !sequenceFollows(payload);
            }
        }
        if (!failed && !empty && known) {
            s.payload = payload;
            // Stored before, its deletion lost or never sent: finish it.
            s.olderRecord = payload != m_lastStored;
            if (mayDelete && !mayDelete()) {
                s.outcome = Outcome::StoreFailed;
                return s;
            }
            remember(payload);
            s.outcome = deleteOldest(s) ? Outcome::AlreadyStored : Outcome::DeviceFailed;
            return s;
        }
    }
    if (failed) {
        s.outcome = Outcome::DeviceFailed;
        return s;
    }
    if (empty) {
        s.outcome = Outcome::Empty;
        return s;
    }
    s.payload = payload;
    if (!persist(s.payload)) {
        s.outcome = Outcome::StoreFailed;
        return s;
    }
    // Committed: from here on the record counts as stored, deleted or not.
    setLastStored(s.payload);
    if (mayDelete && !mayDelete()) {
        s.outcome = Outcome::StoreFailed;
        return s;
    }
    s.outcome = deleteOldest(s) ? Outcome::Stored : Outcome::DeviceFailed;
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
