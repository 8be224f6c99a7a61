// Moving pass records off a parking controller exactly once.
//
// The controller hands out its oldest record on every read and forgets it
// only on a deletion; the deletion's confirmation can be lost, so a "9" from
// the deletion means "not deleted" or "deleted, answer lost".  RecordDrain
// decides by reading again instead of trusting the answer:
//
//   1. read the oldest record;
//   2. if it equals a record this device had stored -- the last one, or one
//      stored before it (all within the last quiet window and the last few
//      thousand besides) -- the read alone is no evidence:
//      it may be a late or duplicated answer to an earlier read.  Wait until
//      no answer to any earlier send can still arrive (the quiet window,
//      `lateAnswerMs` from now, which is after the last send), discard what
//      arrived meanwhile and read again; only that read decides:
//        - equal to the last stored: delete it (the deletion was lost);
//        - equal to an older stored record: delete it, it is not stored again;
//        - new: go on with 3;
//   3. a new record: when the layout has a sequence field and the record's
//      sequence does not follow the last stored one, it too is confirmed by a
//      quiet re-read first (then taken by the rules of 2); otherwise hand it
//      to the caller's persist callback, and only when that reports a durable
//      commit, delete it (once) and go to 1.
//
// Step 2 makes a lost confirmation, a crash between commit and deletion, a
// restart, and late or duplicated answers harmless.  What remains assumed:
//  - two different passes never produce byte-identical records (the
//    controller numbers or time-stamps them);
//  - no answer arrives later than the quiet window after its send.  A stale
//    answer whose record equals no record still remembered cannot be told
//    from a new record without a sequence number; the sequence field (when
//    declared) closes that gap too.
// The normal path (each read a new record, each deletion done) pays nothing:
// only a read that repeats a stored record waits.
//
// A deletion has no record id: a deletion frame that reaches the controller
// twice deletes two records.  With verifyDeletions the record count is read
// before and after every deletion (each as two answers that agree); a drop of
// more than one, confirmed by a count after a quiet window, is reported as
// records lost (records that arrive meanwhile can hide it).
//
// The caller keeps the "last stored" value with its records (in the same
// transaction) and passes it back after a restart.  A caller that shares
// its store with other processes also says, right before each deletion,
// whether it may still delete on the device (MayDelete).
//
// Thread-safety: one RecordDrain per device, used by one thread.  The device
// object may be used by other threads between steps (its own mutex orders
// the exchanges), but not during a quiet window: a send then would restart it
// unseen.
#ifndef QZT_TOOLS_COMMON_DRAIN_H
#define QZT_TOOLS_COMMON_DRAIN_H

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <unordered_set>

class IVok;

namespace qzttools {

// The record text of a kind-5 read result: the hex text after "05##".
// Returns false for "0" (no record), "9" and every other result, and sets
// `empty` when the controller reported an empty queue.
bool recordFromReadResult(const std::string& result, std::string& payload, bool& empty);

// The default quiet window: twice the longest try wait of the record read
// (500 ms timeout plus one 20 ms polling step).
constexpr int kDefaultLateAnswerMs = 2 * (500 + 20);

struct DrainOptions {
    // How long after the last send an answer may still arrive.
    int lateAnswerMs = kDefaultLateAnswerMs;
    // Read the record count around every deletion to see double deletions.
    bool verifyDeletions = false;
    // A sequence number in the record (big-endian, bytes [offset, offset +
    // length) of the record); length 0: none.  Each new record must carry
    // the last stored one's number plus one (modulo its width).
    size_t sequenceOffset = 0;
    size_t sequenceLength = 0;
};

class RecordDrain {
public:
    // Stores `payload` (upper-case hex text) durably.  Returns true only when
    // the record and the new "last stored" value are committed; false when
    // the store failed (nothing is then deleted on the device).
    using Persist = std::function<bool(const std::string& payload)>;
    // Asked right before every deletion: may this process still delete on
    // the device?  A collector that shares its store with others answers
    // whether it still holds the device.  Empty: always.
    using MayDelete = std::function<bool()>;

    enum class Outcome {
        Stored,         // a new record was committed; its deletion was sent
        AlreadyStored,  // the oldest record was stored before; deletion sent again
        Empty,          // the controller holds no record
        DeviceFailed,   // no valid answer to the read (or to the record count)
        StoreFailed,    // persist or mayDelete said no; nothing was deleted
    };

    struct Step {
        Outcome outcome = Outcome::Empty;
        std::string payload;           // the record read (Stored, AlreadyStored, StoreFailed)
        bool deleteConfirmed = false;  // the deletion was answered with success
        bool quietRead = false;        // decided by a read after a quiet window
        bool olderRecord = false;      // AlreadyStored: a record older than the last stored
        bool sequenceGap = false;      // Stored: its sequence did not follow (confirmed)
        int64_t recordsLost = 0;       // records removed by this deletion besides its own
        int64_t countBefore = -1;      // record counts around the deletion (-1: not read)
        int64_t countAfter = -1;
    };

    // `lastStored` is the last record stored for this device ("" for none).
    RecordDrain(IVok& device, std::string lastStored, DrainOptions options = {});

    // One read and at most one deletion.  Call again at once after Stored or
    // AlreadyStored: the next read is what tells whether the deletion happened.
    Step step(const Persist& persist, const MayDelete& mayDelete = {});

    const std::string& lastStored() const { return m_lastStored; }
    // After the store was changed by someone else (for example another
    // collector owned the device meanwhile).  The records remembered for the
    // quiet window stay.
    void setLastStored(std::string payload);

    const DrainOptions& options() const { return m_options; }

private:
    using Clock = std::chrono::steady_clock;
    struct Remembered {
        std::string payload;
        Clock::time_point seen;
    };

    std::string readOldest(bool& empty, bool& failed);
    std::string quietRead(bool& empty, bool& failed);
    bool deleteOldest(Step& s);
    bool countRecords(int64_t& count);
    void discardStaleInput();
    void remember(const std::string& payload);
    bool isRemembered(const std::string& payload) const;
    bool sequenceFollows(const std::string& payload) const;

    IVok& m_device;
    std::string m_lastStored;
    DrainOptions m_options;
    // Records stored before the last one (see remember()), oldest first,
    // and the same as a set.
    std::deque<Remembered> m_recent;
    std::unordered_set<std::string> m_known;
    int64_t m_lastCountAfter = -1;  // the count after the last verified deletion
};

const char* outcomeName(RecordDrain::Outcome outcome);

}  // namespace qzttools

#endif  // QZT_TOOLS_COMMON_DRAIN_H
