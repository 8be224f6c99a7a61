// Moving pass records off a parking controller exactly once.
//
// The controller hands out its oldest record on every read and forgets it
// only on a deletion; the deletion's confirmation can be lost, so a "9" from
// the deletion means "not deleted" or "deleted, answer lost".  RecordDrain
// decides by reading again instead of trusting the answer:
//
//   1. read the oldest record;
//   2. if it is byte for byte the last record this device had stored, it is
//      already safe: delete it (once) and go to 1;
//   3. otherwise hand it to the caller's persist callback; only when that
//      reports a durable commit, delete it (once) and go to 1.
//
// Step 2 is what makes a lost confirmation, a crash between commit and
// deletion, or a restart harmless.  It rests on one assumption about the
// device: two different passes never produce byte-identical records (the
// controller numbers or time-stamps them), so a record equal to the last one
// stored can only be that record, still undeleted.
//
// The caller keeps the "last stored" value with its records (in the same
// transaction) and passes it back after a restart.  A caller that shares
// its store with other processes also says, right before each deletion,
// whether it may still delete on the device (MayDelete).
//
// Thread-safety: one RecordDrain per device, used by one thread.  The device
// object may be used by other threads between steps; its own mutex orders the
// exchanges.
#ifndef QZT_TOOLS_COMMON_DRAIN_H
#define QZT_TOOLS_COMMON_DRAIN_H

#include <functional>
#include <string>

class IVok;

namespace qzttools {

// The record text of a kind-5 read result: the hex text after "05##".
// Returns false for "0" (no record), "9" and every other result, and sets
// `empty` when the controller reported an empty queue.
bool recordFromReadResult(const std::string& result, std::string& payload, bool& empty);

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
        AlreadyStored,  // the oldest record was the last one stored; deletion sent again
        Empty,          // the controller holds no record
        DeviceFailed,   // no valid answer to the read
        StoreFailed,    // persist or mayDelete said no; nothing was deleted
    };

    struct Step {
        Outcome outcome = Outcome::Empty;
        std::string payload;           // the record read (Stored, AlreadyStored, StoreFailed)
        bool deleteConfirmed = false;  // the deletion was answered with success
    };

    // `lastStored` is the last record stored for this device ("" for none).
    RecordDrain(IVok& device, std::string lastStored);

    // One read and at most one deletion.  Call again at once after Stored or
    // AlreadyStored: the next read is what tells whether the deletion happened.
    Step step(const Persist& persist, const MayDelete& mayDelete = {});

    const std::string& lastStored() const { return m_lastStored; }
    // After the store was changed by someone else (for example another
    // collector owned the device meanwhile).
    void setLastStored(std::string payload) { m_lastStored = std::move(payload); }

private:
    std::string readOldest(bool& empty, bool& failed);
    bool deleteOldest();
    void discardStaleInput();

    IVok& m_device;
    std::string m_lastStored;
};

const char* outcomeName(RecordDrain::Outcome outcome);

}  // namespace qzttools

#endif  // QZT_TOOLS_COMMON_DRAIN_H
