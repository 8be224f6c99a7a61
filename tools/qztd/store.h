// Where collected records go: SQLite (one file, the default) or PostgreSQL
// (one server shared by the collectors of many sites).
//
// Schema, the same in both back ends:
//   records(id, device, payload, collected_at, <one column per layout field>)
//       id increases in commit order; payload is the record's hex text;
//       collected_at is UTC, ISO 8601 ("2026-01-31T12:00:00.123Z").
//       A field column is an integer, except an 8-byte `number`, which may
//       reach 2^64-1: NUMERIC(20,0) in PostgreSQL and TEXT (the decimal
//       digits) in SQLite, whose integers end at 2^63-1.
//   devices(id, name, last_payload, last_record_id)
//       per device the last record stored, written in the same transaction
//       as the record: the state of the exactly-once rule (tools/common/drain.h).
//   zones(name, occupied, updated_at, reset_day)
//       per zone its count, changed by each counted record in the record's own
//       transaction (CommitItem::zone); corrections and daily resets are made
//       by the occupancy part (occupancy/zone_store.h).
//   collector_state(id, name, number, text)
//       roles, positions and notes shared by the collectors (see below).
//
// Ownership: a device is drained by one collector at a time.  claimDevice
// takes a lock (an advisory lock per device in PostgreSQL, a lock on a byte
// of "<database>.owners" beside an SQLite file) that lasts until release, the
// end of the process or, for PostgreSQL, the end of the connection.
//
// Thread-safety: every call may come from any thread.  Writes (claims and
// commits) are serialised inside; reads (records, countRecords) run on
// connections of their own beside them.  No call throws; failures come back as false and a reason.
#ifndef QZT_TOOLS_QZTD_STORE_H
#define QZT_TOOLS_QZTD_STORE_H

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "config.h"

namespace qztd {

// A decoded layout field: nothing (record too short, not BCD), a number or a
// text.  Numbers are unsigned and exact over the whole 8-byte range.
using FieldValue = std::variant<std::monostate, uint64_t, std::string>;

struct DecodedField {
    std::string name;
    FieldValue value;
};

struct StoredRecord {
    int64_t id = 0;
    std::string device;
    std::string payload;      // upper-case hex text
    std::string collectedAt;  // UTC, ISO 8601
    std::vector<DecodedField> fields;
};

// Searches and counts (record_query.h).
struct RecordQuery;
struct StatsQuery;
struct StatsCell;

// What a record changes besides the records table: the count of the zone its
// lane belongs to, as occupied = occupied + delta in the record's transaction
// (so collectors sharing a server and a zone keep one exact count).
struct ZoneChange {
    std::string zone;   // "" when the record counts for no zone
    int64_t delta = 0;  // +1 an entry, -1 an exit
    bool any() const { return !zone.empty() && delta != 0; }
};

// One record of a batch commit: what to store and, once committed, what was
// stored.  Everything a record brings into the store rides on its item, so
// that all of it is applied in the batch's one transaction.
struct CommitItem {
    std::string device;
    std::string payload;  // upper-case hex text
    std::vector<DecodedField> fields;
    ZoneChange zone;

    // Set by Store::commitBatch.
    bool committed = false;  // the record is in the committed transaction
    StoredRecord stored;     // its row, when committed
    std::string error;       // why it is not, when it is not
    std::chrono::steady_clock::time_point committedAt{};  // when the commit returned
};

struct StoreHealth {
    // The last commit worked and no store call failed since (reads that work
    // while commits fail do not make a store healthy).
    bool ok = false;
    std::string backend;   // "sqlite" or "postgresql"
    std::string location;  // file path, or host:port/database (never a password)
    std::string error;     // the last failure, "" when the last call worked
    std::string lastCommitAt;
    int64_t commits = 0;   // records committed by this process
    int64_t failures = 0;  // failed store calls since start

    // Filled in by the collector, which batches the commits: the batches
    // committed, the commits' summed and last duration (the transaction
    // only), and the records' summed wait from being handed over to the
    // start of the commit that held them.
    int64_t batches = 0;
    double commitSeconds = 0;
    double lastCommitSeconds = 0;
    double waitSeconds = 0;
};

class Store {
public:
    virtual ~Store() = default;

    // Connects and creates the tables (and the layout's columns) when missing.
    virtual bool open(std::string& error) = 0;
    // Takes the device for this collector.  True when this process holds it
    // (again); false with a reason when another collector does or the store
    // cannot be reached.  Calling it again while held is cheap and re-takes a
    // lock lost with a connection.
    virtual bool claimDevice(const std::string& device, std::string& reason) = 0;
    virtual void releaseDevice(const std::string& device) = 0;
    // Whether this process holds the device right now, asked of the store
    // itself (for PostgreSQL one round trip): checked before a deletion that
    // no fresh commit vouches for.
    virtual bool holdsDevice(const std::string& device, std::string& error) = 0;
    // Checked before the deletion of a record this process committed at
    // `committedAt`: may it delete now?  A commit made while the device was
    // held proves the claim for a while (for PostgreSQL, well inside
    // takeoverGraceMs); later, or after the claim was lost, this asks
    // holdsDevice.
    virtual bool mayDeleteCommitted(const std::string& device,
                                    std::chrono::steady_clock::time_point committedAt,
                                    std::string& error) {
        (void)committedAt;
        return holdsDevice(device, error);
    }
    // How long a collector waits after taking a device before its first
    // read, so that a deletion another collector sent just before it lost the
    // device (with its connection) has landed: 0 when a lock is only ever
    // lost with its process.
    virtual int takeoverGraceMs() const = 0;
    // The last record stored for the device ("" for none).
    virtual bool lastStored(const std::string& device, std::string& payload,
                            std::string& error) = 0;
    // One committed, durable transaction for the whole batch: each item's
    // record, its fields, and its device's last stored record; ids increase
    // in the order of the items.  An item whose device is not held is left
    // out (committed false, its error set) and the others go on.  False with
    // a reason when the transaction failed: then no item is committed.
    virtual bool commitBatch(std::vector<CommitItem>& batch, std::string& error) = 0;
    // A batch of one: true when the record is committed.
    bool commit(const std::string& device, const std::string& payload,
                const std::vector<DecodedField>& fields, StoredRecord& out, std::string& error);
    // Records with id > after, oldest first, at most `limit` (1 to 10000);
    // only the device's when `device` is not empty.  Reads use connections
    // of their own, so they never wait for a commit.
    virtual bool records(int64_t after, int limit, const std::string& device,
                         std::vector<StoredRecord>& out, std::string& error) = 0;
    // The records a search finds, in its order (record_query.h).
    virtual bool search(const RecordQuery& query, std::vector<StoredRecord>& out,
                        std::string& error) = 0;
    // Passes per bucket, device and code, counted by the database.
    virtual bool stats(const StatsQuery& query, std::vector<StatsCell>& out,
                       std::string& error) = 0;
    // Records stored for the device (all devices when empty).
    virtual bool countRecords(const std::string& device, int64_t& count, std::string& error) = 0;
    virtual StoreHealth health() = 0;
    // The process stops: calls waiting on a server that does not answer
    // give up within a moment (and report failure), so stopping never
    // waits on the server.  Nothing else changes.
    virtual void abandonCalls() {}

    // What the collectors sharing the store tell each other, in the table
    // collector_state(id, name, number, text), one row per name.
    //
    // A role of one collector at a time (the MQTT publisher of a site): taken
    // and kept like a device (a lock that ends with the process or, for
    // PostgreSQL, the connection).  Cheap to call again while held.
    virtual bool claimRole(const std::string& role, std::string& reason) = 0;
    // A position that only moves forward (the MQTT publisher's acknowledged
    // record id); 0 for a name never advanced.
    virtual bool loadPosition(const std::string& name, int64_t& value, std::string& error) = 0;
    virtual bool advancePosition(const std::string& name, int64_t value, std::string& error) = 0;
    // A note ("" for a name never written): which collector holds a device.
    virtual bool loadNote(const std::string& name, std::string& value, std::string& error) = 0;
    virtual bool writeNote(const std::string& name, const std::string& value,
                           std::string& error) = 0;
};

// Builds the back end named by the URL ("sqlite:///path", "sqlite://relative/path",
// "postgresql://user@host:port/db?..."); null with a reason when the URL is not usable.
std::unique_ptr<Store> makeStore(const std::string& url, const std::vector<FieldSpec>& layout,
                                 std::string& error);

// Decodes the layout fields of a record (hex text).
std::vector<DecodedField> decodeFields(const std::vector<FieldSpec>& layout,
                                       const std::string& payloadHex);

// UTC now as "YYYY-MM-DDThh:mm:ss.mmmZ".
std::string utcNow();

}  // namespace qztd

#endif  // QZT_TOOLS_QZTD_STORE_H
