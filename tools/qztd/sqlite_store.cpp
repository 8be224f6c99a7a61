// The SQLite back end: one database file in WAL mode with synchronous=FULL,
// so a commit is on disk when it returns.  One writer connection with its
// statements prepared once; reads go to read-only connections of their own,
// which WAL lets run beside the writer's transaction.  Device ownership is an
// open-file-description lock on one byte per device of "<database>.owners".
//
// The file at the path must stay the database that is open: a file unlinked,
// moved away or replaced while qztd runs would take every later commit with
// it, and the devices' records would be deleted after commits nobody can
// read.  Before every commit and deletion the open file is compared with the
// path (fstat against stat: device, inode, link count); while they differ the
// store fails with the reason and nothing is committed or deleted.  A file
// moved back is the same file again and all goes on; another file put at
// the path is not opened while running (its -wal and -shm may be the old
// database's).  No new database, -wal or -shm is created at the path while
// qztd runs; only open() at start creates one.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "record_query.h"
#include "store_backends.h"

namespace qztd {

namespace {

class Statement {
public:
    Statement(sqlite3* db, const std::string& sql) {
        m_rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &m_stmt, nullptr);
    }
    // A statement kept by its owner: reset for the next use, never finalized here.
    explicit Statement(sqlite3_stmt* cached) : m_stmt(cached), m_owned(false) {
        m_rc = cached != nullptr ? SQLITE_OK : SQLITE_ERROR;
    }
    ~Statement() {
        if (m_owned) {
            sqlite3_finalize(m_stmt);
        } else if (m_stmt != nullptr) {
            sqlite3_reset(m_stmt);
            sqlite3_clear_bindings(m_stmt);
        }
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    bool ok() const { return m_rc == SQLITE_OK; }
    sqlite3_stmt* get() { return m_stmt; }
    void bind(int i, const std::string& s) {
        sqlite3_bind_text(m_stmt, i, s.c_str(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
    }
    void bind(int i, int64_t v) { sqlite3_bind_int64(m_stmt, i, v); }
    void bind(int i, const FieldValue& v) {
        if (auto n = std::get_if<uint64_t>(&v)) {
            // SQLite's integers end at 2^63-1; a larger value goes as its
            // digits (into the TEXT column of an 8-byte number).
            if (*n <= static_cast<uint64_t>(INT64_MAX)) {
                bind(i, static_cast<int64_t>(*n));
            } else {
                bind(i, std::to_string(*n));
            }
        } else if (auto s = std::get_if<std::string>(&v)) {
            bind(i, *s);
        } else {
            sqlite3_bind_null(m_stmt, i);
        }
    }
    // Binds `values` to ?1, ?2, ... in order.
    void bindAll(const std::vector<FieldValue>& values) {
        for (size_t i = 0; i < values.size(); ++i) {
            bind(static_cast<int>(i + 1), values[i]);
        }
    }
    int step() { return sqlite3_step(m_stmt); }
    std::string text(int col) {
        const unsigned char* t = sqlite3_column_text(m_stmt, col);
        return t ? reinterpret_cast<const char*>(t) : "";
    }
    int64_t integer(int col) { return sqlite3_column_int64(m_stmt, col); }
    FieldValue value(int col, const FieldSpec& f) {
        switch (sqlite3_column_type(m_stmt, col)) {
            case SQLITE_NULL:
                return std::monostate{};
            case SQLITE_INTEGER:
                if (f.type != FieldSpec::Type::BcdTime && integer(col) >= 0) {
                    return static_cast<uint64_t>(integer(col));
                }
                return text(col);
            default:
                return f.type == FieldSpec::Type::BcdTime ? FieldValue(text(col))
                                                          : numberFromText(text(col));
        }
    }

private:
    sqlite3_stmt* m_stmt = nullptr;
    bool m_owned = true;
    int m_rc = SQLITE_ERROR;
};

// Read-only connections to the database, opened when needed and kept for
// the next read.  WAL readers see the last commit and never block the
// writer, nor it them.
class ReaderPool {
public:
    explicit ReaderPool(std::string path) : m_path(std::move(path)) {}
    ~ReaderPool() {
        for (sqlite3* db : m_idle) {
            sqlite3_close(db);
        }
    }
    ReaderPool(const ReaderPool&) = delete;
    ReaderPool& operator=(const ReaderPool&) = delete;

    // A connection for one read, or null with a reason.
    sqlite3* take(std::string& error) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_idle.empty()) {
                sqlite3* db = m_idle.back();
                m_idle.pop_back();
                return db;
            }
        }
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(m_path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX,
                            nullptr) != SQLITE_OK) {
            error = std::string("cannot open ") + m_path +
                    " for reading: " + (db ? sqlite3_errmsg(db) : "out of memory");
            sqlite3_close(db);
            return nullptr;
        }
        sqlite3_busy_timeout(db, kBusyMs);
        return db;
    }
    void give(sqlite3* db) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_idle.size() < kKept) {
            m_idle.push_back(db);
            return;
        }
        sqlite3_close(db);
    }

    static constexpr int kBusyMs = 1000;

private:
    static constexpr size_t kKept = 8;
    std::string m_path;
    std::mutex m_mutex;
    std::vector<sqlite3*> m_idle;
};

// One connection of the pool for the length of a read.
class Reader {
public:
    Reader(ReaderPool& pool, std::string& error) : m_pool(pool), m_db(pool.take(error)) {}
    ~Reader() {
        if (m_db != nullptr) {
            m_pool.give(m_db);
        }
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    sqlite3* get() const { return m_db; }

private:
    ReaderPool& m_pool;
    sqlite3* m_db;
};

class SqliteStore : public Store {
public:
    SqliteStore(std::string path, std::vector<FieldSpec> layout)
        : m_path(std::move(path)), m_layout(std::move(layout)), m_readers(m_path) {
        m_book.describe("sqlite", m_path);
    }
    ~SqliteStore() override {
        if (m_ownersFd >= 0) {
            ::close(m_ownersFd);
        }
        closeWriter();
        // Closed only after SQLite's own descriptors: closing a descriptor of
        // the database file drops the process's POSIX locks on it.
        if (m_identityFd >= 0) {
            ::close(m_identityFd);
        }
    }

    bool open(std::string& error) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        return openDatabase(SQLITE_OPEN_CREATE, error);
    }

    // Opens the writer on the database at the path (`create`:
    // SQLITE_OPEN_CREATE or 0) and makes its tables.
    bool openDatabase(int create, std::string& error) {
        if (sqlite3_open_v2(m_path.c_str(), &m_db,
                            SQLITE_OPEN_READWRITE | create | SQLITE_OPEN_NOMUTEX,
                            nullptr) != SQLITE_OK) {
            std::string reason = std::string("cannot open ") + m_path + ": " + sqlite3_errmsg(m_db);
            sqlite3_close(m_db);
            m_db = nullptr;
            return fail(reason, error);
        }
        sqlite3_busy_timeout(m_db, ReaderPool::kBusyMs);
        // The same file as SQLite's, for the identity check; kept open (see
        // the destructor).
        if (m_identityFd >= 0) {
            ::close(m_identityFd);
        }
        m_identityFd = ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
        if (m_identityFd < 0) {
            return fail("cannot open " + m_path + ": " + std::strerror(errno), error);
        }
        std::string columns;
        for (const auto& f : m_layout) {
            columns += ", \"" + f.name + "\" " + columnType(f);
        }
        const std::string schema =
            "PRAGMA journal_mode=WAL;"
            "PRAGMA synchronous=FULL;"
            "PRAGMA journal_size_limit=" +
            std::to_string(kWalLimitBytes) +
            ";"
            "PRAGMA wal_autocheckpoint=" +
            std::to_string(kWalCheckpointPages) +
            ";"
            "CREATE TABLE IF NOT EXISTS records ("
            " id INTEGER PRIMARY KEY AUTOINCREMENT,"
            " device TEXT NOT NULL,"
            " payload TEXT NOT NULL,"
            " collected_at TEXT NOT NULL" +
            columns +
            ");"
            "CREATE INDEX IF NOT EXISTS records_device ON records(device, id);"
            "CREATE TABLE IF NOT EXISTS devices ("
            " id INTEGER PRIMARY KEY,"
            " name TEXT NOT NULL UNIQUE,"
            " last_payload TEXT NOT NULL DEFAULT '',"
            " last_record_id INTEGER);" +
            std::string(kZonesTable);
        if (!exec(schema, error)) {
            return false;
        }
        if (!addMissingColumns(error)) {
            return false;
        }
        for (const auto& index : searchIndexSql(m_layout)) {
            if (!exec(index, error)) {
                return false;
            }
        }
        m_ownersFd = ::open((m_path + ".owners").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (m_ownersFd < 0) {
            return fail("cannot open " + m_path + ".owners: " + std::strerror(errno), error);
        }
        m_book.setOk(true);
        return true;
    }

    bool claimDevice(const std::string& device, std::string& reason) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!fileIsTheStore(reason)) {
            return false;
        }
        if (claimed(device)) {
            return true;
        }
        int64_t id = 0;
        if (!deviceId(device, id, reason)) {
            return false;
        }
        if (!lockOwnersByte(
                id, "device \"" + device + "\" is already collected by another qztd on " + m_path,
                reason)) {
            return false;
        }
        std::lock_guard<std::mutex> claims(m_claimMutex);
        m_claimed[device] = id;
        return true;
    }

    void releaseDevice(const std::string& device) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::lock_guard<std::mutex> claims(m_claimMutex);
        auto it = m_claimed.find(device);
        if (it == m_claimed.end()) {
            return;
        }
        setOwnersLock(it->second, F_UNLCK);
        m_claimed.erase(it);
    }

    bool holdsDevice(const std::string& device, std::string& error) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!claimed(device)) {
            error = "device \"" + device + "\" is not held by this collector";
            return false;
        }
        return fileIsTheStore(error);
    }

    // The commit checked that the file is the store, and the lock only goes
    // with the process: a committed record may be deleted without waiting for
    // the writer, which may be busy with the next batch.
    bool mayDeleteCommitted(const std::string& device, std::chrono::steady_clock::time_point,
                            std::string& error) override {
        if (!claimed(device)) {
            error = "device \"" + device + "\" is not held by this collector";
            return false;
        }
        return true;
    }

    // The lock is an open-file-description lock: it goes only with the process.
    int takeoverGraceMs() const override { return 0; }

    bool lastStored(const std::string& device, std::string& payload, std::string& error) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!fileIsTheStore(error)) {
            return false;
        }
        Statement s(prepared("SELECT last_payload FROM devices WHERE name = ?1"));
        return textFor(s, device, payload, error);
    }

    bool commitBatch(std::vector<CommitItem>& batch, std::string& error) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_book.commitStarting();
        std::vector<std::pair<CommitItem*, int64_t>> held;  // item, its device's row
        {
            std::lock_guard<std::mutex> claims(m_claimMutex);
            for (auto& item : batch) {
                item.committed = false;
                auto owned = m_claimed.find(item.device);
                if (owned == m_claimed.end()) {
                    item.error = "device \"" + item.device + "\" is not held by this collector";
                    continue;
                }
                held.emplace_back(&item, owned->second);
            }
        }
        if (held.empty()) {
            return fail(batch.empty() ? "empty batch" : batch.front().error, error);
        }
        if (!fileIsTheStore(error)) {
            for (auto& [item, deviceRow] : held) {
                item->error = error;
            }
            return false;
        }
        if (!step(prepared("BEGIN IMMEDIATE"), error)) {
            return false;
        }
        const std::string collectedAt = utcNow();
        bool ok = true;
        std::string reason;
        for (auto& [item, deviceRow] : held) {
            ok = insert(*item, collectedAt, deviceRow, reason);
            if (!ok) {
                break;
            }
        }
        if (ok && !step(prepared("COMMIT"), reason)) {
            ok = false;
        }
        if (!ok) {
            std::string ignored;
            if (!sqlite3_get_autocommit(m_db)) {
                step(prepared("ROLLBACK"), ignored);
            }
            // A full disk: what the WAL holds may still fit into the
            // database, and its room is then free for the next try.
            keepWalSmall(true);
            return fail(reason, error);
        }
        keepWalSmall(false);
        const auto now = std::chrono::steady_clock::now();
        for (auto& [item, deviceRow] : held) {
            item->committed = true;
            item->committedAt = now;
            item->error.clear();
        }
        m_book.committed(collectedAt, static_cast<int64_t>(held.size()));
        return succeed();
    }

    bool records(int64_t after, int limit, const std::string& device,
                 std::vector<StoredRecord>& out, std::string& error) override {
        Reader reader(m_readers, error);
        if (reader.get() == nullptr) {
            return m_book.failed(error);
        }
        std::string columns;
        for (const auto& f : m_layout) {
            columns += ", \"" + f.name + "\"";
        }
        Statement s(reader.get(), "SELECT id, device, payload, collected_at" + columns +
                                      " FROM records WHERE id > ?1 AND (?2 = '' OR device = ?2)"
                                      " ORDER BY id LIMIT ?3");
        if (!s.ok()) {
            return readFailed(reader.get(), error);
        }
        s.bind(1, after);
        s.bind(2, device);
        s.bind(3, static_cast<int64_t>(limit));
        if (!readRecords(s, out)) {
            return readFailed(reader.get(), error);
        }
        return succeed();
    }

    bool search(const RecordQuery& query, std::vector<StoredRecord>& out,
                std::string& error) override {
        Reader reader(m_readers, error);
        if (reader.get() == nullptr) {
            return m_book.failed(error);
        }
        std::vector<FieldValue> params;
        Statement s(reader.get(), searchSql(query, m_layout, SqlDialect::Sqlite, params));
        if (!s.ok()) {
            return readFailed(reader.get(), error);
        }
        s.bindAll(params);
        if (!readRecords(s, out)) {
            return readFailed(reader.get(), error);
        }
        return succeed();
    }

    bool stats(const StatsQuery& query, std::vector<StatsCell>& out, std::string& error) override {
        Reader reader(m_readers, error);
        if (reader.get() == nullptr) {
            return m_book.failed(error);
        }
        std::vector<FieldValue> params;
        Statement s(reader.get(), statsSql(query, SqlDialect::Sqlite, params));
        if (!s.ok()) {
            return readFailed(reader.get(), error);
        }
        s.bindAll(params);
        const int code = query.countBy.empty() ? -1 : 3;
        const int count = query.countBy.empty() ? 3 : 4;
        out.clear();
        int rc;
        while ((rc = s.step()) == SQLITE_ROW) {
            StatsCell c;
            c.bucket = s.text(0);
            c.offset = static_cast<int>(s.integer(1));
            c.device = s.text(2);
            if (code >= 0) {
                c.code = s.value(code, FieldSpec{});  // a number or byte field
            }
            c.count = s.integer(count);
            c.sum = s.integer(count + 1);
            out.push_back(std::move(c));
        }
        if (rc != SQLITE_DONE) {
            return readFailed(reader.get(), error);
        }
        return succeed();
    }

    bool countRecords(const std::string& device, int64_t& count, std::string& error) override {
        Reader reader(m_readers, error);
        if (reader.get() == nullptr) {
            return m_book.failed(error);
        }
        Statement s(reader.get(), "SELECT count(*) FROM records WHERE ?1 = '' OR device = ?1");
        if (!s.ok()) {
            return readFailed(reader.get(), error);
        }
        s.bind(1, device);
        if (s.step() != SQLITE_ROW) {
            return readFailed(reader.get(), error);
        }
        count = s.integer(0);
        return succeed();
    }

    StoreHealth health() override { return m_book.snapshot(); }

    bool claimRole(const std::string& role, std::string& reason) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_roles.count(role) != 0) {
            return true;
        }
        int64_t id = 0;
        if (!stateRow(role, id, reason)) {
            return false;
        }
        if (!lockOwnersByte(kRoleLockBase + id,
                            "\"" + role + "\" is held by another qztd on " + m_path, reason)) {
            return false;
        }
        m_roles.insert(role);
        return true;
    }

    bool loadPosition(const std::string& name, int64_t& value, std::string& error) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        int64_t id = 0;
        if (!stateRow(name, id, error)) {
            return false;
        }
        Statement s(m_db, "SELECT number FROM collector_state WHERE id = ?1");
        s.bind(1, id);
        if (!s.ok() || s.step() != SQLITE_ROW) {
            return fail(sqlite3_errmsg(m_db), error);
        }
        value = s.integer(0);
        return succeed();
    }

    bool advancePosition(const std::string& name, int64_t value, std::string& error) override {
        return writeState(name, "number = max(number, ?2)", value, "", error);
    }

    bool loadNote(const std::string& name, std::string& value, std::string& error) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!ensureStateTable(error)) {
            return false;
        }
        Statement s(m_db, "SELECT text FROM collector_state WHERE name = ?1");
        return textFor(s, name, value, error);
    }

    bool writeNote(const std::string& name, const std::string& value, std::string& error) override {
        return writeState(name, "text = ?3", 0, value, error);
    }

private:
    static constexpr int kWalLimitBytes = 64 * 1024;
    static constexpr int kWalCheckpointPages = 8;  // of 4 KiB: the WAL checkpoints at 32 KiB
    // Role locks sit far above the devices' bytes of the owners file.
    static constexpr off_t kRoleLockBase = off_t{1} << 30;

    bool ensureStateTable(std::string& error) {
        if (!m_stateTable && !exec("CREATE TABLE IF NOT EXISTS collector_state ("
                                   " id INTEGER PRIMARY KEY,"
                                   " name TEXT NOT NULL UNIQUE,"
                                   " number INTEGER NOT NULL DEFAULT 0,"
                                   " text TEXT NOT NULL DEFAULT '')",
                                   error)) {
            return false;
        }
        m_stateTable = true;
        return true;
    }

    // The id of a collector_state row, made when missing.
    bool stateRow(const std::string& name, int64_t& id, std::string& error) {
        if (!ensureStateTable(error)) {
            return false;
        }
        {
            Statement ins(m_db, "INSERT OR IGNORE INTO collector_state (name) VALUES (?1)");
            ins.bind(1, name);
            if (!ins.ok() || ins.step() != SQLITE_DONE) {
                return fail(sqlite3_errmsg(m_db), error);
            }
        }
        Statement s(m_db, "SELECT id FROM collector_state WHERE name = ?1");
        s.bind(1, name);
        if (!s.ok() || s.step() != SQLITE_ROW) {
            return fail(sqlite3_errmsg(m_db), error);
        }
        id = s.integer(0);
        return true;
    }

    bool writeState(const std::string& name, const std::string& assignment, int64_t number,
                    const std::string& text, std::string& error) {
        std::lock_guard<std::mutex> lock(m_mutex);
        int64_t id = 0;
        if (!stateRow(name, id, error)) {
            return false;
        }
        Statement s(m_db, "UPDATE collector_state SET " + assignment + " WHERE id = ?1");
        if (!s.ok()) {
            return fail(sqlite3_errmsg(m_db), error);
        }
        s.bind(1, id);
        sqlite3_bind_int64(s.get(), 2, number);
        s.bind(3, text);
        if (s.step() != SQLITE_DONE) {
            return fail(sqlite3_errmsg(m_db), error);
        }
        return succeed();
    }

    static const char* columnType(const FieldSpec& f) {
        return f.type == FieldSpec::Type::BcdTime || isWideNumber(f) ? "TEXT" : "INTEGER";
    }

    void closeWriter() {
        for (auto& [sql, stmt] : m_prepared) {
            sqlite3_finalize(stmt);
        }
        m_prepared.clear();
        sqlite3_close(m_db);
        m_db = nullptr;
    }

    // Whether the file at the path is still the open database; reopens the
    // path when another database was put there.  Fails the store otherwise.
    bool claimed(const std::string& device) {
        std::lock_guard<std::mutex> claims(m_claimMutex);
        return m_claimed.count(device) != 0;
    }

    bool fileIsTheStore(std::string& error) {
        struct stat open {};
        struct stat atPath {};
        if (m_identityFd < 0 || fstat(m_identityFd, &open) != 0) {
            return fail("the database file " + m_path + " cannot be checked", error);
        }
        const bool present = ::stat(m_path.c_str(), &atPath) == 0;
        if (present && open.st_nlink > 0 && atPath.st_dev == open.st_dev &&
            atPath.st_ino == open.st_ino) {
            return true;
        }
        if (!present) {
            return fail("the database file " + m_path +
                            (open.st_nlink == 0 ? " was deleted" : " was moved away") +
                            "; nothing is committed or deleted on the devices until it is back "
                            "(or qztd is restarted, which creates a new one)",
                        error);
        }
        // Another file at the path.  It is not opened while running: the
        // -wal and -shm beside it may still be the old database's, and
        // SQLite would apply that log to the new file.  A restart opens it.
        return fail("the database file " + m_path +
                        " was replaced by another file; nothing is committed or deleted on the "
                        "devices until the database is back (or qztd is restarted to use the new "
                        "one)",
                    error);
    }

    bool fail(const std::string& reason, std::string& error) {
        error = reason;
        return m_book.failed(reason);
    }
    bool readFailed(sqlite3* db, std::string& error) { return fail(sqlite3_errmsg(db), error); }

    // Runs the writer's one-column query `s` for the key ?1: `value` is its
    // text, or empty when no row matches.
    bool textFor(Statement& s, const std::string& key, std::string& value, std::string& error) {
        if (!s.ok()) {
            return fail(sqlite3_errmsg(m_db), error);
        }
        s.bind(1, key);
        const int rc = s.step();
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
            return fail(sqlite3_errmsg(m_db), error);
        }
        value = rc == SQLITE_ROW ? s.text(0) : "";
        return succeed();
    }

    // Reads the rows of a records query (id, device, payload, collected_at,
    // then the layout's fields) into `out`; false when a step fails.
    bool readRecords(Statement& s, std::vector<StoredRecord>& out) {
        out.clear();
        int rc;
        while ((rc = s.step()) == SQLITE_ROW) {
            StoredRecord r;
            r.id = s.integer(0);
            r.device = s.text(1);
            r.payload = s.text(2);
            r.collectedAt = s.text(3);
            for (size_t i = 0; i < m_layout.size(); ++i) {
                r.fields.push_back(
                    {m_layout[i].name, s.value(static_cast<int>(i + 4), m_layout[i])});
            }
            out.push_back(std::move(r));
        }
        return rc == SQLITE_DONE;
    }

    // Sets (F_WRLCK) or clears (F_UNLCK) the lock on byte `at` of the owners
    // file, without waiting; the fcntl result.
    int setOwnersLock(off_t at, short type) {
        struct flock fl {};
        fl.l_type = type;
        fl.l_whence = SEEK_SET;
        fl.l_start = at;
        fl.l_len = 1;
        return fcntl(m_ownersFd, F_OFD_SETLK, &fl);
    }

    // Takes byte `at` of the owners file; `held` is the reason when another
    // process has it.
    bool lockOwnersByte(off_t at, const std::string& held, std::string& reason) {
        if (setOwnersLock(at, F_WRLCK) == 0) {
            return true;
        }
        reason = errno == EAGAIN || errno == EACCES
                     ? held
                     : std::string("cannot lock ") + m_path + ".owners: " + std::strerror(errno);
        return false;
    }
    bool succeed() { return m_book.succeeded(); }

    // The writer's statement for `sql`, prepared on first use and kept.
    sqlite3_stmt* prepared(const std::string& sql) {
        auto it = m_prepared.find(sql);
        if (it != m_prepared.end()) {
            return it->second;
        }
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(m_db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
            return nullptr;
        }
        m_prepared[sql] = stmt;
        return stmt;
    }

    // Runs a statement without results.
    bool step(sqlite3_stmt* stmt, std::string& error) {
        Statement s(stmt);
        if (!s.ok() || s.step() != SQLITE_DONE) {
            return fail(sqlite3_errmsg(m_db), error);
        }
        return true;
    }

    // The record and its device's state, inside the open transaction.
    bool insert(CommitItem& item, const std::string& collectedAt, int64_t deviceRow,
                std::string& reason) {
        std::string names;
        std::string params;
        for (size_t i = 0; i < item.fields.size(); ++i) {
            names += ", \"" + item.fields[i].name + "\"";
            params += ", ?" + std::to_string(i + 4);
        }
        {
            Statement ins(prepared("INSERT INTO records (device, payload, collected_at" + names +
                                   ") VALUES (?1, ?2, ?3" + params + ")"));
            if (!ins.ok()) {
                reason = sqlite3_errmsg(m_db);
                return false;
            }
            ins.bind(1, item.device);
            ins.bind(2, item.payload);
            ins.bind(3, collectedAt);
            for (size_t i = 0; i < item.fields.size(); ++i) {
                ins.bind(static_cast<int>(i + 4), item.fields[i].value);
            }
            if (ins.step() != SQLITE_DONE) {
                reason = sqlite3_errmsg(m_db);
                return false;
            }
        }
        item.stored.id = sqlite3_last_insert_rowid(m_db);
        item.stored.device = item.device;
        item.stored.payload = item.payload;
        item.stored.collectedAt = collectedAt;
        item.stored.fields = item.fields;
        Statement upd(
            prepared("UPDATE devices SET last_payload = ?1, last_record_id = ?2 WHERE id = ?3"));
        if (!upd.ok()) {
            reason = sqlite3_errmsg(m_db);
            return false;
        }
        upd.bind(1, item.payload);
        upd.bind(2, item.stored.id);
        upd.bind(3, deviceRow);
        if (upd.step() != SQLITE_DONE || sqlite3_changes(m_db) != 1) {
            reason = sqlite3_errmsg(m_db);
            return false;
        }
        if (!item.zone.any()) {
            return true;
        }
        Statement count(prepared(
            "INSERT INTO zones (name, occupied, updated_at) VALUES (?1, ?2, ?3)"
            " ON CONFLICT (name) DO UPDATE SET occupied = zones.occupied + excluded.occupied,"
            " updated_at = excluded.updated_at"));
        if (!count.ok()) {
            reason = sqlite3_errmsg(m_db);
            return false;
        }
        count.bind(1, item.zone.zone);
        count.bind(2, item.zone.delta);
        count.bind(3, collectedAt);
        if (count.step() != SQLITE_DONE) {
            reason = sqlite3_errmsg(m_db);
            return false;
        }
        return true;
    }

    bool exec(const std::string& sql, std::string& error) {
        char* message = nullptr;
        if (sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
            // message can be null, and the connection's own text is used then. reason is a copy,
            // so message can be freed before it is reported.
            std::string reason = message ? message : sqlite3_errmsg(m_db);
            sqlite3_free(message);
            return fail(reason, error);
        }
        return true;
    }

    // The WAL is kept small: one that filled the disk could never be
    // checkpointed again (the checkpoint must grow the database first), and
    // collection would stay stuck with the disk full of records already
    // committed.  Past the limit a checkpoint that never waits for readers
    // runs (journal_size_limit truncates the file when it next starts over);
    // after a failed commit (`failed`) one that also truncates it, waiting
    // for readers at most the busy timeout.  A failure here is not the
    // store's: the next commit tells.
    void keepWalSmall(bool failed) {
        struct stat info {};
        if (!failed && (::stat((m_path + "-wal").c_str(), &info) != 0 ||
                        info.st_size <= static_cast<off_t>(kWalLimitBytes))) {
            return;
        }
        sqlite3_wal_checkpoint_v2(m_db, nullptr,
                                  failed ? SQLITE_CHECKPOINT_TRUNCATE : SQLITE_CHECKPOINT_PASSIVE,
                                  nullptr, nullptr);
    }

    // A layout field added to the config after the table was made gets its
    // column; an 8-byte number's INTEGER column (from an older qztd) becomes
    // TEXT with its values kept.
    bool addMissingColumns(std::string& error) {
        std::map<std::string, std::string> present;  // column -> declared type
        {
            Statement s(m_db, "PRAGMA table_info(records)");
            while (s.ok() && s.step() == SQLITE_ROW) {
                present[s.text(1)] = s.text(2);
            }
        }
        for (const auto& f : m_layout) {
            const std::string column = "\"" + f.name + "\"";
            auto it = present.find(f.name);
            if (it == present.end()) {
                if (!exec("ALTER TABLE records ADD COLUMN " + column + " " + columnType(f),
                          error)) {
                    return false;
                }
            } else if (isWideNumber(f) && it->second != "TEXT") {
                const std::string wide = "\"" + f.name + "__text\"";
                if (!exec("BEGIN IMMEDIATE;"
                          "ALTER TABLE records ADD COLUMN " +
                              wide +
                              " TEXT;"
                              "UPDATE records SET " +
                              wide + " = CAST(" + column +
                              " AS TEXT);"
                              "ALTER TABLE records DROP COLUMN " +
                              column +
                              ";"
                              "ALTER TABLE records RENAME COLUMN " +
                              wide + " TO " + column +
                              ";"
                              "COMMIT;",
                          error)) {
                    std::string ignored;
                    exec("ROLLBACK", ignored);
                    return false;
                }
            }
        }
        return true;
    }

    // Insert-or-ignore and then select gives the same id on later calls and in other processes.
    // claimDevice() depends on this: two collectors must agree on the byte to lock.
    bool deviceId(const std::string& device, int64_t& id, std::string& error) {
        {
            Statement ins(m_db, "INSERT OR IGNORE INTO devices (name) VALUES (?1)");
            if (!ins.ok()) {
                return fail(sqlite3_errmsg(m_db), error);
            }
            ins.bind(1, device);
            if (ins.step() != SQLITE_DONE) {
                return fail(sqlite3_errmsg(m_db), error);
            }
        }
        Statement s(m_db, "SELECT id FROM devices WHERE name = ?1");
        s.bind(1, device);
        if (!s.ok() || s.step() != SQLITE_ROW) {
            return fail(sqlite3_errmsg(m_db), error);
        }
        id = s.integer(0);
        return succeed();
    }

    std::mutex m_mutex;  // the writer: m_db, m_prepared
    std::string m_path;
    std::vector<FieldSpec> m_layout;
    sqlite3* m_db = nullptr;
    std::map<std::string, sqlite3_stmt*> m_prepared;
    int m_identityFd = -1;  // the database file, for fileIsTheStore()
    int m_ownersFd = -1;
    std::mutex m_claimMutex;                   // m_claimed, taken after m_mutex when both are
    std::map<std::string, int64_t> m_claimed;  // device -> locked byte
    std::set<std::string> m_roles;
    bool m_stateTable = false;  // collector_state exists
    ReaderPool m_readers;
    StoreHealthBook m_book;
};

}  // namespace

std::unique_ptr<Store> makeSqliteStore(const std::string& path,
                                       const std::vector<FieldSpec>& layout) {
    return std::make_unique<SqliteStore>(path, layout);
}

}  // namespace qztd
