// The PostgreSQL back end (libpq): one writer connection per collector, and
// a small pool of read-only connections for the queries.  Device ownership is
// a session advisory lock per device (keys kLockClass and the device's id),
// held by the writer's session: the session is the proof of the locks, so a
// commit on it needs no look at pg_locks, and a lost connection (seen by
// libpq) counts as every lock lost.  A batch goes to the server in one round
// trip (a pipeline: BEGIN, the commit-order lock, one statement for the
// records and their devices' state, COMMIT).  The commit-order lock is one
// transaction lock shared by all collectors, so that record ids increase in
// commit order across sites.
#include <libpq-fe.h>

#include <charconv>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "pg_calls.h"
#include "record_query.h"
#include "state_folder.h"
#include "store_backends.h"

namespace qztd {

namespace {

// Advisory locks with two keys are plain numbers that every collector on the database must agree
// on: a collector built with another value would not see the locks of the rest.
constexpr int kLockClass = 0x515A;   // first key of the devices' and the commit-order locks
constexpr int kCommitOrderLock = 0;  // second key of the commit-order lock; device ids start at 1
// A class of its own, because collector_state and devices both count their ids from 1: in one
// class, role 1 and device 1 would be the same lock.
constexpr int kRoleLockClass = kLockClass + 1;  // first key of a role's lock (collector_state id)

// Owns one PGresult and frees it at the end of the scope. A null result is allowed: libpq reports
// it as a fatal error with no rows, so ok() is false. The cell readers need a row that exists,
// which is why callers check ok() and the row count first.
class Result {
public:
    explicit Result(PGresult* r) : m_r(r) {}
    ~Result() { PQclear(m_r); }
    Result(const Result&) = delete;
    Result& operator=(const Result&) = delete;
    bool ok() const {
        auto s = PQresultStatus(m_r);
        return s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK;
    }
    int rows() const { return PQntuples(m_r); }
    bool isNull(int row, int col) const { return PQgetisnull(m_r, row, col) != 0; }
    std::string text(int row, int col) const { return PQgetvalue(m_r, row, col); }
    // A whole number that fits 64 bits; else 0, and badInteger() says so.
    int64_t integer(int row, int col) const {
        const char* v = PQgetvalue(m_r, row, col);
        const char* end = v + std::strlen(v);
        int64_t out = 0;
        auto [at, err] = std::from_chars(v, end, out);
        // The whole text must be the number: "12.5" stops at the point, an SQL NULL reads as an
        // empty text, and 9223372036854775808 is out of range by one. Each of them counts as bad.
        if (err != std::errc() || at != end || at == v) {
            m_badInteger = true;
            return 0;
        }
        return out;
    }
    bool badInteger() const { return m_badInteger; }

private:
    PGresult* m_r;
    // Mutable because integer() is const for its callers. It stays set once set, so one look after
    // a loop covers every cell read in it.
    mutable bool m_badInteger = false;
};

// Turns libpq's messages, which span lines, into one line for the log.
std::string oneLine(const std::string& reason) {
    std::string out;
    for (char c : reason) {
        if (c == '\n' || c == '\t' || c == '\r') {
            c = ' ';
        }
        // A blank is kept only after a non-blank, so runs shrink to one and leading ones vanish:
        // "FATAL:  no\n\tentry\n" becomes "FATAL: no entry " here, and the loop below takes off
        // the last blank.
        if (c != ' ' || (!out.empty() && out.back() != ' ')) {
            out += c;
        }
    }
    while (!out.empty() && out.back() == ' ') {
        out.pop_back();
    }
    return out;
}

// A new connection to the URL, or null with a reason.
PGconn* connectTo(const std::string& url, PgCalls& calls, std::string& error) {
    // The URL's own connect_timeout and keepalives, if any, win over these.
    const char* keys[kPgBoundCount + 2];
    // Two more than the bounds: one slot for the URL and one for the null that ends the list.
    const char* values[kPgBoundCount + 2];
    for (int i = 0; i < kPgBoundCount; ++i) {
        keys[i] = kPgBoundKeys[i];
        values[i] = kPgBoundValues[i];
    }
    // The URL goes last on purpose. With the expansion flag of 1 below, libpq takes it apart into
    // its keys, and for a key given twice the later value counts.
    keys[kPgBoundCount] = "dbname";
    values[kPgBoundCount] = url.c_str();
    keys[kPgBoundCount + 1] = values[kPgBoundCount + 1] = nullptr;
    // This call blocks inside libpq, out of reach of the deadlines of PgCalls, so connect_timeout
    // is what limits it.
    PGconn* conn = PQconnectdbParams(keys, values, 1);
    if (conn == nullptr || PQstatus(conn) != CONNECTION_OK) {
        error = std::string("cannot connect: ") + (conn ? PQerrorMessage(conn) : "out of memory");
        // The message had to be copied first, as it belongs to the connection. PQfinish accepts
        // null.
        PQfinish(conn);
        return nullptr;
    }
    // Server notices ("relation already exists, skipping") are not for the log.
    PQsetNoticeProcessor(
        conn, [](void*, const char*) {}, nullptr);
    // Also the first bounded exchange: a server that accepts the connection and then says nothing
    // is cut at the deadline, and the status check below reports that as a failed connect.
    Result r(calls.exec(conn, "SET TIME ZONE 'UTC'"));
    if (PQstatus(conn) != CONNECTION_OK) {
        error = "cannot connect: " + calls.reason(conn);
        PQfinish(conn);
        return nullptr;
    }
    return conn;
}

// Read-only connections for the queries, opened when needed and kept for
// the next one; a connection that failed is dropped.
class ReaderPool {
public:
    ReaderPool(const std::string& url, PgCalls& calls) : m_url(url), m_calls(calls) {}
    ~ReaderPool() {
        for (PGconn* c : m_idle) {
            PQfinish(c);
        }
    }
    ReaderPool(const ReaderPool&) = delete;
    ReaderPool& operator=(const ReaderPool&) = delete;

    // The caller owns the connection until it hands it to give(); Reader does both. Null means
    // that no connection could be made, with the reason in error.
    PGconn* take(std::string& error) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            while (!m_idle.empty()) {
                PGconn* c = m_idle.back();
                m_idle.pop_back();
                // PQstatus knows only what libpq has noticed so far. A connection that died while
                // idle may pass here; its next query then fails, and Reader::failed() keeps it
                // from coming back to the pool.
                if (PQstatus(c) == CONNECTION_OK) {
                    return c;
                }
                PQfinish(c);
            }
        }
        // Connects outside the lock, so a slow server does not hold up threads that could take an
        // idle connection or give one back.
        PGconn* c = connectTo(m_url, m_calls, error);
        if (c != nullptr) {
            Result r(m_calls.exec(c, "SET default_transaction_read_only = on"));
        }
        return c;
    }
    void give(PGconn* c, bool healthy) {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The limit is on idle connections, not on open ones: ten reads at once open ten
        // connections, of which eight are kept and two closed when they come back.
        if (healthy && PQstatus(c) == CONNECTION_OK && m_idle.size() < kKept) {
            m_idle.push_back(c);
            return;
        }
        PQfinish(c);
    }

private:
    static constexpr size_t kKept = 8;
    // References, not copies: the URL and the calls must outlive the pool. PostgresStore declares
    // both before m_readers for that reason.
    const std::string& m_url;
    PgCalls& m_calls;
    std::mutex m_mutex;
    std::vector<PGconn*> m_idle;
};

// Borrows a connection from the pool for one query and returns it at the end of the scope. It
// counts as healthy unless failed() is called, so each error path has to call it before leaving.
// get() is null when no connection could be had.
class Reader {
public:
    Reader(ReaderPool& pool, std::string& error) : m_pool(pool), m_conn(pool.take(error)) {}
    ~Reader() {
        if (m_conn != nullptr) {
            m_pool.give(m_conn, m_healthy);
        }
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    PGconn* get() const { return m_conn; }
    void failed() { m_healthy = false; }

private:
    ReaderPool& m_pool;
    PGconn* m_conn;
    bool m_healthy = true;
};

// The store behind the Store interface. Claims, roles, positions, notes and commits go over the
// single writer connection under m_mutex: ready() first makes sure of a session, then the
// statement runs, and the result ends in succeed() or in fail(), which tell the health book. Reads
// borrow from m_readers without m_mutex, so they go on while a commit waits. The claims have a
// mutex of their own, so that a deletion check can look at them during a commit.
class PostgresStore : public Store {
public:
    PostgresStore(std::string url, std::vector<FieldSpec> layout)
        : m_url(std::move(url)), m_layout(std::move(layout)), m_readers(m_url, m_calls) {
        m_book.describe("postgresql", "");
    }
    // Ends the writer's session, and with it the device and role locks. The readers are closed by
    // the pool's own destructor.
    ~PostgresStore() override { PQfinish(m_conn); }

    // Calls connect() directly and not ready(), so an explicit open is not held back by the limit
    // of one try a second. The schema work is sent as one string of statements in one transaction
    // and can be repeated at every start.
    bool open(std::string& error) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!connect(error)) {
            return false;
        }
        // The layout's columns appear twice in the script: here for a new table, and in the ALTERs
        // below for a table that exists already, which CREATE TABLE IF NOT EXISTS leaves as it is.
        std::string columns;
        for (const auto& f : m_layout) {
            columns += ", \"" + f.name + "\" " + columnType(f);
        }
        // Two collectors starting at once must not both create the tables.
        const std::string schema =
            "SELECT pg_advisory_xact_lock(" + std::to_string(kLockClass) + ", " +
            std::to_string(kCommitOrderLock) +
            ");"
            "CREATE TABLE IF NOT EXISTS records ("
            " id BIGSERIAL PRIMARY KEY,"
            " device TEXT NOT NULL,"
            " payload TEXT NOT NULL,"
            " collected_at TIMESTAMPTZ NOT NULL" +
            columns +
            ");"
            "CREATE INDEX IF NOT EXISTS records_device ON records(device, id);"
            "CREATE TABLE IF NOT EXISTS devices ("
            " id SERIAL PRIMARY KEY,"
            " name TEXT NOT NULL UNIQUE,"
            " last_payload TEXT NOT NULL DEFAULT '',"
            " last_record_id BIGINT);" +
            std::string(kZonesTable);
        // Only adds or widens. A column whose field has left the layout stays in the table with
        // its data.
        std::string alters;
        for (const auto& f : m_layout) {
            alters += "ALTER TABLE records ADD COLUMN IF NOT EXISTS \"" + f.name + "\" " +
                      columnType(f) + ";";
            if (isWideNumber(f)) {
                // The BIGINT of an older qztd; a no-op once it is NUMERIC.
                alters += "ALTER TABLE records ALTER COLUMN \"" + f.name + "\" TYPE " +
                          columnType(f) + ";";
            }
        }
        for (const auto& index : searchIndexSql(m_layout)) {
            alters += index + ";";
        }
        if (!exec("BEGIN;" + schema + alters + "COMMIT;", error)) {
            // After an error the server skips the rest of the string, COMMIT included, and the
            // transaction stays open with its lock; this ends it. When it works, exec leaves error
            // alone, so the caller still sees the first reason.
            exec("ROLLBACK", error);
            return false;
        }
        return succeed();
    }

    bool claimDevice(const std::string& device, std::string& reason) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!ready(reason)) {
            return false;
        }
        // PostgreSQL counts session locks: taking one twice would need two unlocks, and
        // releaseDevice sends one. So a claim already held is not asked for again. The flag can be
        // relied on here because ready() has just run, and a reconnect in it clears every flag.
        if (claimHeld(device)) {
            return true;
        }
        int64_t id = 0;
        if (!deviceId(device, id, reason)) {
            return false;
        }
        std::string key = std::to_string(id);
        const char* params[] = {key.c_str()};
        Result r(m_calls.execParams(
            m_conn,
            ("SELECT pg_try_advisory_lock(" + std::to_string(kLockClass) + ", $1::int)").c_str(), 1,
            params));
        if (!r.ok() || r.rows() != 1) {
            return connectionFailed(reason);
        }
        // The try variant answers at once with "t" or "f" instead of queueing behind the owner. A
        // refusal is a normal answer of a working store, so the health book is not told of a
        // failure.
        if (r.text(0, 0) != "t") {
            reason = "device \"" + device + "\" is already collected by another qztd on " +
                     m_book.location();
            return false;
        }
        {
            std::lock_guard<std::mutex> claims(m_claimMutex);
            // Marked only after the server granted the lock, so that a held claim has a lock
            // behind it. An entry left from a lost session is overwritten.
            m_claimed[device] = Claim{id, true};
        }
        return succeed();
    }

    void releaseDevice(const std::string& device) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::lock_guard<std::mutex> claims(m_claimMutex);
        auto it = m_claimed.find(device);
        if (it == m_claimed.end()) {
            return;
        }
        // A dead session has lost its locks already, so there is nothing to send then. The answer
        // to the unlock is not looked at: the claim is forgotten either way.
        if (it->second.held && m_conn != nullptr && PQstatus(m_conn) == CONNECTION_OK) {
            std::string key = std::to_string(it->second.id);
            const char* params[] = {key.c_str()};
            Result r(m_calls.execParams(
                m_conn,
                ("SELECT pg_advisory_unlock(" + std::to_string(kLockClass) + ", $1::int)").c_str(),
                1, params));
        }
        m_claimed.erase(it);
    }

    // The session holds every lock it took until it ends: one round trip
    // shows that it is still the same, live session.
    bool holdsDevice(const std::string& device, std::string& error) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Uses held() and not ready(): a reconnect would bring a new session without the lock, so
        // a lost connection has to mean "no" here.
        if (!held(device, error)) {
            return false;
        }
        Result r(m_calls.exec(m_conn, "SELECT 1"));
        if (!r.ok()) {
            return connectionFailed(error);
        }
        return succeed();
    }

    // A commit made on the session that holds the device's lock proves the
    // lock at that moment; a deletion sent well inside the takeover grace
    // after it cannot meet another collector's reads.
    bool mayDeleteCommitted(const std::string& device,
                            std::chrono::steady_clock::time_point committedAt,
                            std::string& error) override {
        {
            // Not the writer's lock: the writer may be busy with the next batch.
            std::lock_guard<std::mutex> claims(m_claimMutex);
            auto owned = m_claimed.find(device);
            if (owned == m_claimed.end() || !owned->second.held) {
                error = "device \"" + device + "\" is not held by this collector";
                return false;
            }
            // Both conditions matter. A commit 200 ms old on the present session answers yes
            // without a round trip; one 700 ms old is past kCommitProves and goes to the server. A
            // commit from before m_sessionStart was made on an earlier session, whose locks are
            // gone, so it proves nothing about this one.
            if (committedAt >= m_sessionStart &&
                std::chrono::steady_clock::now() - committedAt < kCommitProves) {
                return true;
            }
        }
        // Outside the scope above on purpose: holdsDevice takes m_mutex and then m_claimMutex.
        // Calling it with m_claimMutex held would lock that mutex twice and turn the lock order
        // round.
        return holdsDevice(device, error);
    }

    // Longer than a deletion exchange (about 0.4 s) by far.
    int takeoverGraceMs() const override { return 3000; }

    bool lastStored(const std::string& device, std::string& payload, std::string& error) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!ready(error)) {
            return false;
        }
        const char* params[] = {device.c_str()};
        Result r(m_calls.execParams(m_conn, "SELECT last_payload FROM devices WHERE name = $1", 1,
                                    params));
        if (!r.ok()) {
            return connectionFailed(error);
        }
        // Empty both for a device without a row and for one that was claimed but has stored
        // nothing yet, since the column defaults to an empty text.
        payload = r.rows() == 1 ? r.text(0, 0) : "";
        return succeed();
    }

    // Commits the part of the batch whose devices are held, in one transaction. An item left out
    // keeps committed false with its own error while the call can still return true, so callers
    // have to look at each item. When ready() had to reconnect, no claim is held any more, and
    // nothing is stored until claimDevice has run again.
    bool commitBatch(std::vector<CommitItem>& batch, std::string& error) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_book.commitStarting();
        if (!ready(error)) {
            for (auto& item : batch) {
                item.committed = false;
                item.error = error;
            }
            return false;
        }
        std::vector<CommitItem*> items;
        for (auto& item : batch) {
            item.committed = false;
            if (held(item.device, item.error)) {
                items.push_back(&item);
            }
        }
        if (items.empty()) {
            // Nothing to send. When every item was refused, the first one's reason stands for the
            // batch.
            return fail(batch.empty() ? "empty batch" : batch.front().error, error);
        }
        const std::string collectedAt = utcNow();
        std::vector<std::string> values;
        std::vector<bool> nulls;
        const std::string sql = batchStatement(items, collectedAt, values, nulls);
        // Filled only after batchStatement is done: the pointers lead into the strings of values,
        // and another push_back could move those. A null pointer is how libpq takes an SQL NULL.
        std::vector<const char*> params;
        for (size_t i = 0; i < values.size(); ++i) {
            params.push_back(nulls[i] ? nullptr : values[i].c_str());
        }
        std::map<std::string, int64_t> ids;
        if (!runBatch(sql, params, items.size(), ids, error)) {
            return false;
        }
        // Taken once, when the answer to COMMIT is in. mayDeleteCommitted later holds it against
        // m_sessionStart and measures the age of the commit from it.
        const auto now = std::chrono::steady_clock::now();
        for (CommitItem* item : items) {
            item->committed = true;
            item->committedAt = now;
            item->error.clear();
            item->stored.id = ids[item->device];
            item->stored.device = item->device;
            item->stored.payload = item->payload;
            item->stored.collectedAt = collectedAt;
            item->stored.fields = item->fields;
        }
        m_book.committed(collectedAt, static_cast<int64_t>(items.size()));
        return succeed();
    }

    bool records(int64_t after, int limit, const std::string& device,
                 std::vector<StoredRecord>& out, std::string& error) override {
        Reader reader(m_readers, error);
        if (reader.get() == nullptr) {
            return fail(error, error);
        }
        // Same order as m_layout, because readRecords finds the fields by position and not by
        // name.
        std::string columns;
        for (const auto& f : m_layout) {
            columns += ", \"" + f.name + "\"";
        }
        // The id is an exclusive lower bound, so a caller pages by passing the last id it got:
        // with ids 40, 42, 43 and 44, after 41 and limit 2 give 42 and 43. An empty device selects
        // all devices.
        std::string a = std::to_string(after);
        std::string l = std::to_string(limit);
        const char* params[] = {a.c_str(), device.c_str(), l.c_str()};
        Result r(m_calls.execParams(
            reader.get(),
            ("SELECT id, device, payload, to_char(collected_at AT TIME ZONE 'UTC', "
             "'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"')" +
             columns +
             " FROM records WHERE id > $1::bigint AND ($2 = '' OR device = $2)"
             " ORDER BY id LIMIT $3::int")
                .c_str(),
            3, params));
        if (!r.ok()) {
            reader.failed();
            return fail(m_calls.reason(reader.get()), error);
        }
        readRecords(r, out);
        return succeed();
    }

    bool search(const RecordQuery& query, std::vector<StoredRecord>& out,
                std::string& error) override {
        Reader reader(m_readers, error);
        if (reader.get() == nullptr) {
            return fail(error, error);
        }
        // searchSql writes the placeholders' values here while it builds the text, so the two
        // belong together and go to execWith as a pair.
        std::vector<FieldValue> values;
        const std::string sql = searchSql(query, m_layout, SqlDialect::Postgres, values);
        Result r(execWith(reader.get(), sql, values));
        if (!r.ok()) {
            reader.failed();
            return fail(m_calls.reason(reader.get()), error);
        }
        readRecords(r, out);
        return succeed();
    }

    bool stats(const StatsQuery& query, std::vector<StatsCell>& out, std::string& error) override {
        Reader reader(m_readers, error);
        if (reader.get() == nullptr) {
            return fail(error, error);
        }
        std::vector<FieldValue> values;
        // statsSql fills values while the arguments are evaluated. That works in whatever order
        // they are evaluated, because execWith takes values by reference and reads it only in its
        // body.
        Result r(execWith(reader.get(), statsSql(query, SqlDialect::Postgres, values), values));
        if (!r.ok()) {
            reader.failed();
            return fail(m_calls.reason(reader.get()), error);
        }
        // The columns are bucket, offset, device, then the code if there is a countBy, then count
        // and sum. So count and sum are columns 4 and 5 with a code, and 3 and 4 without one.
        const int code = query.countBy.empty() ? -1 : 3;
        const int count = query.countBy.empty() ? 3 : 4;
        out.clear();
        for (int i = 0; i < r.rows(); ++i) {
            StatsCell c;
            c.bucket = r.text(i, 0);
            c.offset = static_cast<int>(r.integer(i, 1));
            c.device = r.text(i, 2);
            if (code >= 0) {
                c.code = fieldValue(r, i, code, FieldSpec::Type::Number);
            }
            c.count = r.integer(i, count);
            c.sum = r.integer(i, count + 1);
            out.push_back(std::move(c));
        }
        // One look after the loop is enough, as the flag stays set. A number that did not fit was
        // read as 0, so the whole answer is dropped rather than returned with a false zero in it.
        if (r.badInteger()) {
            out.clear();
            return fail("a count or sum does not fit 64 bits", error);
        }
        return succeed();
    }

    bool countRecords(const std::string& device, int64_t& count, std::string& error) override {
        Reader reader(m_readers, error);
        if (reader.get() == nullptr) {
            return fail(error, error);
        }
        const char* params[] = {device.c_str()};
        Result r(m_calls.execParams(
            reader.get(), "SELECT count(*) FROM records WHERE $1 = '' OR device = $1", 1, params));
        // count(*) gives one row even for an empty table, so another number of rows is a failure
        // and not a count of zero.
        if (!r.ok() || r.rows() != 1) {
            reader.failed();
            return fail(m_calls.reason(reader.get()), error);
        }
        count = r.integer(0, 0);
        return succeed();
    }

    StoreHealth health() override { return m_book.snapshot(); }
    // Takes no m_mutex: the thread to be freed may be holding it while it waits for the server.
    // The readers share m_calls, so their waits are shortened too, and nothing resets this
    // afterwards.
    void abandonCalls() override { m_calls.abandon(); }

    // Like claimDevice, but the lock's second key is the id of a collector_state row. No method
    // gives a role back: it is held until the session ends. m_roles needs only m_mutex, since it
    // is not read without it.
    bool claimRole(const std::string& role, std::string& reason) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!ready(reason)) {
            return false;
        }
        auto it = m_roles.find(role);
        // ready() came first, and a reconnect in it clears the flags, so a flag still set belongs
        // to the live session.
        if (it != m_roles.end() && it->second.held) {
            return true;
        }
        int64_t id = 0;
        if (!stateRow(role, id, reason)) {
            return false;
        }
        std::string key = std::to_string(id);
        const char* params[] = {key.c_str()};
        Result r(m_calls.execParams(
            m_conn,
            ("SELECT pg_try_advisory_lock(" + std::to_string(kRoleLockClass) + ", $1::int)")
                .c_str(),
            1, params));
        if (!r.ok() || r.rows() != 1) {
            return fail(m_calls.reason(m_conn), reason);
        }
        if (r.text(0, 0) != "t") {
            reason = "\"" + role + "\" is held by another qztd on " + m_book.location();
            return false;
        }
        m_roles[role] = Claim{id, true};
        return succeed();
    }

    bool loadPosition(const std::string& name, int64_t& value, std::string& error) override {
        std::string text;
        if (!readState(name, "number::text", text, error)) {
            return false;
        }
        // stateRow has made the row if it was missing, so a name that was never advanced reads as
        // 0.
        value = text.empty() ? 0 : std::stoll(text);
        return true;
    }

    bool advancePosition(const std::string& name, int64_t value, std::string& error) override {
        // GREATEST lets the position move forward only: with 120 stored, writing 100 leaves 120,
        // so a late or repeated call does no harm. The value is $2 because writeState binds the
        // row's id to $1.
        return writeState(name, "number = GREATEST(number, $2::bigint)", std::to_string(value),
                          error);
    }

    bool loadNote(const std::string& name, std::string& value, std::string& error) override {
        // A name that was never written gives an empty text, the column's default.
        return readState(name, "text", value, error);
    }

    bool writeNote(const std::string& name, const std::string& value, std::string& error) override {
        // Replaces the old text whatever it was, unlike a position.
        return writeState(name, "text = $2", value, error);
    }

private:
    // What is known of one advisory lock: its second key, and whether the present session has it.
    // After a lost session the entry stays with held false, until the lock is taken again or the
    // device is released.
    struct Claim {
        int64_t id = 0;
        bool held = false;
    };

    // The id of a collector_state row, made (with the table) when missing.
    bool stateRow(const std::string& name, int64_t& id, std::string& error) {
        // Checked once per process, not per session: the table outlives a reconnect. The flag is
        // set only after the COMMIT worked, so a failed try is repeated by the next call. The
        // caller holds m_mutex and has called ready().
        if (!m_stateTable) {
            // Two collectors starting at once must not both create it.
            std::string ignored;
            if (!exec("BEGIN;"
                      "SELECT pg_advisory_xact_lock(" +
                          std::to_string(kLockClass) + ", " + std::to_string(kCommitOrderLock) +
                          ");"
                          "CREATE TABLE IF NOT EXISTS collector_state ("
                          " id SERIAL PRIMARY KEY,"
                          " name TEXT NOT NULL UNIQUE,"
                          " number BIGINT NOT NULL DEFAULT 0,"
                          " text TEXT NOT NULL DEFAULT '');"
                          "COMMIT;",
                      error)) {
                // Takes its own error text, so that the caller keeps the reason why the creation
                // failed.
                exec("ROLLBACK", ignored);
                return false;
            }
            m_stateTable = true;
        }
        const char* params[] = {name.c_str()};
        // The update changes nothing but makes RETURNING give the id of an existing row too; with
        // DO NOTHING a conflict would return no row.
        Result r(
            m_calls.execParams(m_conn,
                               "INSERT INTO collector_state (name) VALUES ($1) ON CONFLICT (name) "
                               "DO UPDATE SET name = excluded.name RETURNING id",
                               1, params));
        if (!r.ok() || r.rows() != 1) {
            return fail(m_calls.reason(m_conn), error);
        }
        id = r.integer(0, 0);
        return true;
    }

    bool readState(const std::string& name, const std::string& column, std::string& value,
                   std::string& error) {
        // Locks m_mutex itself, as writeState does, so neither can be called from a method that
        // already holds it. The column text becomes part of the SQL; the callers here pass fixed
        // texts, while names and values travel as parameters.
        std::lock_guard<std::mutex> lock(m_mutex);
        int64_t id = 0;
        if (!ready(error) || !stateRow(name, id, error)) {
            return false;
        }
        std::string key = std::to_string(id);
        const char* params[] = {key.c_str()};
        Result r(m_calls.execParams(
            m_conn, ("SELECT " + column + " FROM collector_state WHERE id = $1::int").c_str(), 1,
            params));
        if (!r.ok() || r.rows() != 1) {
            return fail(m_calls.reason(m_conn), error);
        }
        value = r.text(0, 0);
        return succeed();
    }

    bool writeState(const std::string& name, const std::string& assignment,
                    const std::string& value, std::string& error) {
        std::lock_guard<std::mutex> lock(m_mutex);
        int64_t id = 0;
        if (!ready(error) || !stateRow(name, id, error)) {
            return false;
        }
        // The assignment refers to the value as $2 and may cast it; the value itself is sent as
        // text.
        std::string key = std::to_string(id);
        const char* params[] = {key.c_str(), value.c_str()};
        Result r(m_calls.execParams(
            m_conn, ("UPDATE collector_state SET " + assignment + " WHERE id = $1::int").c_str(), 2,
            params));
        if (!r.ok()) {
            return fail(m_calls.reason(m_conn), error);
        }
        return succeed();
    }

    // How long a commit vouches for the claim of its devices.  The check
    // comes right after the commit; what may follow it before the deletion
    // lands (a record count with its tries, about 1.5 s, and the deletion,
    // about 0.4 s) still ends well inside the takeover grace.
    static constexpr std::chrono::milliseconds kCommitProves{500};

    // BIGINT is signed and ends at 9223372036854775807, while a field value is unsigned and can
    // reach 18446744073709551615. That has 20 digits, which is what NUMERIC(20,0) holds. A time is
    // kept as text.
    static const char* columnType(const FieldSpec& f) {
        return f.type == FieldSpec::Type::BcdTime ? "TEXT"
               : isWideNumber(f)                  ? "NUMERIC(20,0)"
                                                  : "BIGINT";
    }

    // The rows of a records query (id, device, payload, collected_at, then
    // the layout's columns) as records.
    void readRecords(const Result& r, std::vector<StoredRecord>& out) const {
        out.clear();
        for (int i = 0; i < r.rows(); ++i) {
            StoredRecord rec;
            rec.id = r.integer(i, 0);
            rec.device = r.text(i, 1);
            rec.payload = r.text(i, 2);
            rec.collectedAt = r.text(i, 3);
            for (size_t k = 0; k < m_layout.size(); ++k) {
                // Columns 0 to 3 are the fixed ones, so layout entry k is column k + 4. Each
                // layout field gets an entry, also when its column is null, so a record's fields
                // line up with the layout.
                rec.fields.push_back({m_layout[k].name,
                                      fieldValue(r, i, static_cast<int>(k + 4), m_layout[k].type)});
            }
            out.push_back(std::move(rec));
        }
    }

    static FieldValue fieldValue(const Result& r, int row, int col, FieldSpec::Type type) {
        // Has to come first: libpq returns an empty text for a null, which could not be told from
        // a stored empty text afterwards.
        if (r.isNull(row, col)) {
            return std::monostate{};
        }
        if (type == FieldSpec::Type::BcdTime) {
            return r.text(row, col);
        }
        // Not Result::integer(), whose signed 64 bits cannot hold the upper half of an unsigned
        // number.
        return numberFromText(r.text(row, col));
    }

    // A statement with its placeholders' values as text, bounded like every call.
    PGresult* execWith(PGconn* conn, const std::string& sql,
                       const std::vector<FieldValue>& values) {
        std::vector<std::string> texts;
        std::vector<const char*> params;
        texts.reserve(values.size());
        for (const auto& v : values) {
            if (auto n = std::get_if<uint64_t>(&v)) {
                texts.push_back(std::to_string(*n));
            } else if (auto t = std::get_if<std::string>(&v)) {
                texts.push_back(*t);
            } else {
                // An empty filler for a null, so that texts and values keep the same index; the
                // loop below sends a null pointer in its place.
                texts.emplace_back();
            }
        }
        // A loop of its own, after all the texts are in place, so that no pointer is taken to a
        // string that could still move.
        for (size_t i = 0; i < values.size(); ++i) {
            params.push_back(std::holds_alternative<std::monostate>(values[i]) ? nullptr
                                                                               : texts[i].c_str());
        }
        return m_calls.execParams(conn, sql, static_cast<int>(params.size()), params.data());
    }

    bool fail(const std::string& reason, std::string& error) {
        // Callers may pass the same string as reason and error: oneLine builds a new string before
        // the assignment changes the old one.
        error = oneLine(reason);
        return m_book.failed(error);
    }
    bool succeed() { return m_book.succeeded(); }

    // A statement on the writer failed; when the connection went with it, so
    // did every lock of the session.
    bool connectionFailed(std::string& error) {
        // A statement can also fail on a live connection, an SQL error for example; the session
        // and its locks then go on and the claims stay. Call it with m_mutex held and m_claimMutex
        // free, as dropClaims takes the latter.
        if (PQstatus(m_conn) != CONNECTION_OK) {
            dropClaims();
        }
        return fail(m_calls.reason(m_conn), error);
    }

    // Every device lock went with the session.
    void dropClaims() {
        std::lock_guard<std::mutex> claims(m_claimMutex);
        // Clears the flags but keeps the entries, so a device that was lost is still listed until
        // it is claimed again or released.
        for (auto& [name, claim] : m_claimed) {
            claim.held = false;
        }
    }

    bool claimHeld(const std::string& device) {
        // Tells only what the map says, not whether the session still lives; held() adds that
        // check.
        std::lock_guard<std::mutex> claims(m_claimMutex);
        auto owned = m_claimed.find(device);
        return owned != m_claimed.end() && owned->second.held;
    }

    // Under the writer's lock: the claim and the live session behind it.
    bool held(const std::string& device, std::string& error) {
        if (!claimHeld(device) || m_conn == nullptr || PQstatus(m_conn) != CONNECTION_OK) {
            error = "device \"" + device + "\" is not held by this collector";
            return false;
        }
        return true;
    }

    bool connect(std::string& error) {
        // The old session is closed before the new one opens: its locks would otherwise make the
        // server refuse the same devices to the new session, though both belong to this process.
        PQfinish(m_conn);
        m_conn = nullptr;
        // Set before the attempt, so failed tries count for the limit in ready() as well.
        m_lastConnect = std::chrono::steady_clock::now();
        // A new session holds none of the old session's locks.
        dropClaims();
        for (auto& [name, claim] : m_roles) {
            claim.held = false;
        }
        m_conn = connectTo(m_url, m_calls, error);
        if (m_conn == nullptr) {
            return fail(error, error);
        }
        {
            std::lock_guard<std::mutex> claims(m_claimMutex);
            // Set after the connection stands, so a commit stamped earlier cannot pass as one of
            // this session.
            m_sessionStart = std::chrono::steady_clock::now();
        }
        m_book.describe("postgresql",
                        std::string(PQhost(m_conn)) + ":" + PQport(m_conn) + "/" + PQdb(m_conn));
        return true;
    }

    // The connection, re-made after the server went away (at most once a second).
    bool ready(std::string& error) {
        if (m_conn != nullptr && PQstatus(m_conn) == CONNECTION_OK) {
            return true;
        }
        // Counted from the start of the last try: after one at 10.0 s, a call at 10.4 s gets the
        // last error back at once, and a call at 11.1 s tries again. Without this, each call
        // during an outage could wait for its own connect timeout.
        if (std::chrono::steady_clock::now() - m_lastConnect < std::chrono::seconds(1)) {
            std::string last = m_book.lastError();
            return fail(last.empty() ? "not connected" : last, error);
        }
        // Success here means a session, not the old claims: connect() has dropped those, and the
        // devices and roles have to be claimed anew.
        return connect(error);
    }

    // One statement that inserts the batch's records and sets each device's
    // last stored record from them; it returns the new ids by device and,
    // on every row, how many devices it updated.
    std::string batchStatement(const std::vector<CommitItem*>& items,
                               const std::string& collectedAt, std::vector<std::string>& values,
                               std::vector<bool>& nulls) const {
        // The columns: every field any item brings, typed by the layout.
        std::vector<std::string> columns;
        std::map<std::string, size_t> columnOf;
        for (const CommitItem* item : items) {
            for (const auto& f : item->fields) {
                // The size before the insertion is the new column's index. Items with the fields
                // a, b and b, c give a = 0, b = 1, c = 2; the second b is found and adds nothing.
                if (columnOf.emplace(f.name, columns.size()).second) {
                    columns.push_back(f.name);
                }
            }
        }
        // A field that the layout does not name keeps the text cast, as do the times.
        std::vector<std::string> casts(columns.size(), "::text");
        for (const auto& layoutField : m_layout) {
            auto it = columnOf.find(layoutField.name);
            if (it != columnOf.end() && layoutField.type != FieldSpec::Type::BcdTime) {
                // Assigned to a BIGINT or a NUMERIC column alike.
                casts[it->second] = "::numeric";
            }
        }
        std::string sql = "WITH ins AS (INSERT INTO records (device, payload, collected_at";
        for (const auto& c : columns) {
            sql += ", \"" + c + "\"";
        }
        sql += ") VALUES ";
        // Names the value pushed last, so push_back comes before param() each time, and values has
        // to start empty. nulls grows in step with values, because commitBatch reads both by the
        // same index.
        auto param = [&](const std::string& cast) {
            return "$" + std::to_string(values.size()) + cast;
        };
        for (size_t i = 0; i < items.size(); ++i) {
            const CommitItem& item = *items[i];
            values.push_back(item.device);
            nulls.push_back(false);
            sql += (i == 0 ? "(" : ", (") + param("");
            values.push_back(item.payload);
            nulls.push_back(false);
            sql += ", " + param("");
            values.push_back(collectedAt);
            nulls.push_back(false);
            sql += ", " + param("::timestamptz");
            // One slot per column, in the order of the column list. A field this item does not
            // bring stays a null pointer and is stored as NULL, since each row must supply every
            // column. With 3 field columns a row takes 3 + 3 parameters, so the second row starts
            // at $7.
            std::vector<const FieldValue*> row(columns.size(), nullptr);
            for (const auto& f : item.fields) {
                row[columnOf[f.name]] = &f.value;
            }
            for (size_t c = 0; c < columns.size(); ++c) {
                const FieldValue* v = row[c];
                if (v != nullptr && std::holds_alternative<uint64_t>(*v)) {
                    values.push_back(std::to_string(std::get<uint64_t>(*v)));
                    nulls.push_back(false);
                } else if (v != nullptr && std::holds_alternative<std::string>(*v)) {
                    values.push_back(std::get<std::string>(*v));
                    nulls.push_back(false);
                } else {
                    // The text is only a filler that keeps the numbering; the entry in nulls is
                    // what makes it an SQL NULL.
                    values.emplace_back();
                    nulls.push_back(true);
                }
                sql += ", " + param(casts[c]);
            }
            sql += ")";
        }
        // DISTINCT ON with the descending id keeps the newest row of each device: if one device
        // got ids 7 and 9, its devices row takes the payload and id of 9. A device without a row
        // in devices is not updated and so is missing from the count of upd.
        sql +=
            " RETURNING id, device, payload),"
            " upd AS (UPDATE devices d SET last_payload = l.payload, last_record_id = l.id"
            " FROM (SELECT DISTINCT ON (device) id, device, payload FROM ins"
            " ORDER BY device, id DESC) l WHERE d.name = l.device RETURNING d.id)";
        // The zones' counts, one row per zone with the batch's sum (a
        // statement may change a row once); the row lock of this update
        // orders the collectors that share a zone.
        std::map<std::string, int64_t> zones;
        for (const CommitItem* item : items) {
            if (item->zone.any()) {
                zones[item->zone.zone] += item->zone.delta;
            }
        }
        std::string counts;
        for (const auto& [zone, delta] : zones) {
            // Changes that cancel out, such as +1 and -1, leave the zone's row as it was, its
            // updated_at included.
            if (delta == 0) {
                continue;
            }
            values.push_back(zone);
            nulls.push_back(false);
            counts += (counts.empty() ? "(" : ", (") + param("");
            values.push_back(std::to_string(delta));
            nulls.push_back(false);
            counts += ", " + param("::bigint");
            values.push_back(collectedAt);
            nulls.push_back(false);
            counts += ", " + param("") + ")";
        }
        // Left out when no zone changed, as VALUES needs at least one row. A new zone starts with
        // the sum, an existing one adds it: 5 occupied and a sum of -2 give 3. The last SELECT
        // does not mention zon, but PostgreSQL runs a data-changing WITH part to its end all the
        // same.
        if (!counts.empty()) {
            sql += ", zon AS (INSERT INTO zones (name, occupied, updated_at) VALUES " + counts +
                   " ON CONFLICT (name) DO UPDATE SET occupied = zones.occupied + "
                   "excluded.occupied, updated_at = excluded.updated_at RETURNING name)";
        }
        // One row per inserted record; the count of updated devices is the same on each row, so
        // runBatch reads it from the first.
        sql += " SELECT ins.id, ins.device, (SELECT count(*) FROM upd) FROM ins";
        return sql;
    }

    // BEGIN, the commit-order lock, the batch's statement and COMMIT, sent
    // as one pipeline: one round trip.  On failure the transaction is rolled
    // back (a second round trip, only then).
    bool runBatch(const std::string& sql, const std::vector<const char*>& params, size_t records,
                  std::map<std::string, int64_t>& ids, std::string& error) {
        // Taken after BEGIN and before the INSERT draws its ids, and held until the transaction
        // ends. Without it, one collector could draw id 10, another draw 11 and commit first, and
        // a reader that had gone on to 11 would never see 10.
        const std::string orderLock = "SELECT pg_advisory_xact_lock(" + std::to_string(kLockClass) +
                                      ", " + std::to_string(kCommitOrderLock) + ")";
        // The chain stops at the first send that fails. Statements without parameters use
        // PQsendQueryParams too, because PQsendQuery is not allowed in pipeline mode.
        bool sent =
            PQenterPipelineMode(m_conn) == 1 &&
            PQsendQueryParams(m_conn, "BEGIN", 0, nullptr, nullptr, nullptr, nullptr, 0) == 1 &&
            PQsendQueryParams(m_conn, orderLock.c_str(), 0, nullptr, nullptr, nullptr, nullptr,
                              0) == 1 &&
            PQsendQueryParams(m_conn, sql.c_str(), static_cast<int>(params.size()), nullptr,
                              params.data(), nullptr, nullptr, 0) == 1 &&
            PQsendQueryParams(m_conn, "COMMIT", 0, nullptr, nullptr, nullptr, nullptr, 0) == 1 &&
            PQpipelineSync(m_conn) == 1;
        std::string reason;
        bool ok = sent;
        if (!sent) {
            reason = PQerrorMessage(m_conn);
        }
        // The flag may still be set by an earlier call on this thread, and reason() would then
        // report a timeout that was not this batch's.
        PgCalls::clearReason();
        PgCalls::Watch watch(m_book);
        // One deadline for the whole batch, the draining below included, not a new one per result.
        const PgCalls::Clock::time_point deadline = m_calls.deadline();
        // The four results, then the sync's; each result is followed by a null.
        for (int query = 0; sent && query < 5; ++query) {
            if (!m_calls.awaitResult(m_conn, deadline)) {
                ok = false;
                reason = m_calls.reason(m_conn);
                break;
            }
            PGresult* raw = PQgetResult(m_conn);
            if (raw == nullptr) {
                // A null is also what a lost connection gives, again and again; without this check
                // the loop would count it as a separator and never end.
                if (PQstatus(m_conn) != CONNECTION_OK) {
                    ok = false;
                    reason = reason.empty() ? m_calls.reason(m_conn) : reason;
                    break;
                }
                --query;  // the null after a query's result
                continue;
            }
            Result r(raw);
            const ExecStatusType status = PQresultStatus(raw);
            if (status == PGRES_PIPELINE_SYNC) {
                break;
            }
            // What follows a failed statement in the pipeline is skipped by the server and comes
            // back like this, with no message of its own; the reason stays that of the statement
            // that failed.
            if (status == PGRES_PIPELINE_ABORTED) {
                ok = false;
                continue;
            }
            if (!r.ok()) {
                ok = false;
                if (reason.empty()) {
                    reason = PQresultErrorMessage(raw);
                }
                continue;
            }
            if (query == 2) {
                ok = ok && static_cast<size_t>(r.rows()) == records;
                std::set<std::string> devices;
                for (int i = 0; ok && i < r.rows(); ++i) {
                    ids[r.text(i, 1)] = r.integer(i, 0);
                    devices.insert(r.text(i, 1));
                }
                if (ok && r.integer(0, 2) != static_cast<int64_t>(devices.size())) {
                    ok = false;
                    reason = "a device of the batch has no row in the devices table";
                }
            }
            if (query == 3) {
                // The status alone is not enough: a COMMIT of a failed transaction is answered as
                // a success with the tag ROLLBACK.
                ok = ok && std::string(PQcmdStatus(raw)) == "COMMIT";
            }
        }
        if (PQpipelineStatus(m_conn) != PQ_PIPELINE_OFF) {
            // Drain what is left, then leave the pipeline.
            for (int guard = 0; guard < 16 && PQexitPipelineMode(m_conn) != 1; ++guard) {
                if (!m_calls.awaitResult(m_conn, deadline)) {
                    break;
                }
                PGresult* raw = PQgetResult(m_conn);
                if (raw == nullptr && PQstatus(m_conn) != CONNECTION_OK) {
                    break;
                }
                PQclear(raw);
            }
        }
        if (ok) {
            return true;
        }
        if (reason.empty()) {
            reason = "the batch was not committed";
        }
        // Needed when the statement failed, since its COMMIT was skipped and the open transaction
        // would keep the commit-order lock from the other collectors. reason was copied before, as
        // this call overwrites what libpq and PgCalls remember.
        if (PQstatus(m_conn) == CONNECTION_OK && PQtransactionStatus(m_conn) != PQTRANS_IDLE) {
            Result r(m_calls.exec(m_conn, "ROLLBACK"));
        }
        // Done here and not by connectionFailed, which would report the outcome of the ROLLBACK
        // instead of the reason kept above.
        if (PQstatus(m_conn) != CONNECTION_OK) {
            dropClaims();
        }
        return fail(reason, error);
    }

    // For fixed statements on the writer; the text may hold several, separated by semicolons. The
    // caller holds m_mutex. A success is not told to the health book here, since this is one step
    // of a larger call that reports its own end.
    bool exec(const std::string& sql, std::string& error) {
        Result r(m_calls.exec(m_conn, sql));
        if (!r.ok()) {
            return connectionFailed(error);
        }
        return true;
    }

    bool deviceId(const std::string& device, int64_t& id, std::string& error) {
        const char* params[] = {device.c_str()};
        // Makes the row on the first claim, with an empty last payload. On a conflict the INSERT
        // returns nothing, so the id is read by the second statement, which serves new and known
        // devices alike.
        Result ins(m_calls.execParams(
            m_conn, "INSERT INTO devices (name) VALUES ($1) ON CONFLICT (name) DO NOTHING", 1,
            params));
        if (!ins.ok()) {
            return connectionFailed(error);
        }
        Result r(m_calls.execParams(m_conn, "SELECT id FROM devices WHERE name = $1", 1, params));
        if (!r.ok() || r.rows() != 1) {
            return connectionFailed(error);
        }
        id = r.integer(0, 0);
        return true;
    }

    std::mutex m_mutex;  // the writer: m_conn, m_roles
    std::string m_url;
    std::vector<FieldSpec> m_layout;
    PGconn* m_conn = nullptr;
    std::chrono::steady_clock::time_point m_lastConnect{};
    std::mutex m_claimMutex;  // m_claimed, m_sessionStart; taken after m_mutex when both are
    std::chrono::steady_clock::time_point m_sessionStart{};
    std::map<std::string, Claim> m_claimed;
    std::map<std::string, Claim> m_roles;
    bool m_stateTable = false;  // collector_state exists
    // The order of these three matters: m_calls refers to m_book, and m_readers to m_calls and
    // m_url. Members are destroyed in reverse, so the pool closes its connections while the others
    // still exist.
    StoreHealthBook m_book;
    PgCalls m_calls{m_book};
    ReaderPool m_readers;
};

}  // namespace

// Does not connect yet: open() makes the session and the tables, so a wrong URL shows there.
std::unique_ptr<Store> makePostgresStore(const std::string& url,
                                         const std::vector<FieldSpec>& layout) {
    return std::make_unique<PostgresStore>(url, layout);
}

std::unique_ptr<Store> makeStore(const std::string& url, const std::vector<FieldSpec>& layout,
                                 std::string& error) {
    if (url.rfind("sqlite://", 0) == 0 && url.size() > 9) {
        // A relative path is in the state folder systemd gives, if any.
        return makeSqliteStore(inStateFolder(url.substr(9)), layout);
    }
    if (url.rfind("postgresql://", 0) == 0 || url.rfind("postgres://", 0) == 0) {
        return makePostgresStore(url, layout);
    }
    // Reached when no scheme matched. This is the one case where error is set and null returned; a
    // server that cannot be reached is reported by open().
    error = "unsupported store url (sqlite:// or postgresql://)";
    return nullptr;
}

}  // namespace qztd
