// The SQLite back end: one database file in WAL mode with synchronous=FULL,
// so a commit is on disk when it returns.  Device ownership is an open-file-
// description lock on one byte per device of "<database>.owners".
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "record_query.h"
#include "store_backends.h"

namespace qztd {

namespace {

class Statement {
public:
    Statement(sqlite3* db, const std::string& sql) {
        m_rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &m_stmt, nullptr);
    }
    ~Statement() { sqlite3_finalize(m_stmt); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    bool ok() const { return m_rc == SQLITE_OK; }
    sqlite3_stmt* get() { return m_stmt; }
    void bind(int i, const std::string& s) {
        sqlite3_bind_text(m_stmt, i, s.c_str(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
    }
    void bind(int i, int64_t v) { sqlite3_bind_int64(m_stmt, i, v); }
    void bind(int i, const FieldValue& v) {
        if (auto n = std::get_if<int64_t>(&v)) {
            bind(i, *n);
        } else if (auto s = std::get_if<std::string>(&v)) {
            bind(i, *s);
        } else {
            sqlite3_bind_null(m_stmt, i);
        }
    }
    int step() { return sqlite3_step(m_stmt); }
    std::string text(int col) {
        const unsigned char* t = sqlite3_column_text(m_stmt, col);
        return t ? reinterpret_cast<const char*>(t) : "";
    }
    int64_t integer(int col) { return sqlite3_column_int64(m_stmt, col); }
    FieldValue value(int col) {
        switch (sqlite3_column_type(m_stmt, col)) {
            case SQLITE_INTEGER:
                return integer(col);
            case SQLITE_NULL:
                return std::monostate{};
            default:
                return text(col);
        }
    }

private:
    sqlite3_stmt* m_stmt = nullptr;
    int m_rc = SQLITE_ERROR;
};

class SqliteStore : public Store {
public:
    SqliteStore(std::string path, std::vector<FieldSpec> layout)
        : m_path(std::move(path)), m_layout(std::move(layout)) {
        m_book.health.backend = "sqlite";
        m_book.health.location = m_path;
    }
    ~SqliteStore() override {
        if (m_ownersFd >= 0) {
            ::close(m_ownersFd);
        }
        sqlite3_close(m_db);
    }

    bool open(std::string& error) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (sqlite3_open_v2(m_path.c_str(), &m_db,
                            SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                            nullptr) != SQLITE_OK) {
            return fail(std::string("cannot open ") + m_path + ": " + sqlite3_errmsg(m_db), error);
        }
        sqlite3_busy_timeout(m_db, kBusyMs);
        std::string columns;
        for (const auto& f : m_layout) {
            columns += ", \"" + f.name + "\" " + columnType(f);
        }
        const std::string schema =
            "PRAGMA journal_mode=WAL;"
            "PRAGMA synchronous=FULL;"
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
            " last_record_id INTEGER);";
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
        m_book.health.ok = true;
        return true;
    }

    bool claimDevice(const std::string& device, std::string& reason) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_claimed.count(device) != 0) {
            return true;
        }
        int64_t id = 0;
        if (!deviceId(device, id, reason)) {
            return false;
        }
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = id;
        fl.l_len = 1;
        if (fcntl(m_ownersFd, F_OFD_SETLK, &fl) != 0) {
            reason =
                errno == EAGAIN || errno == EACCES
                    ? "device \"" + device + "\" is already collected by another qztd on " + m_path
                    : std::string("cannot lock ") + m_path + ".owners: " + std::strerror(errno);
            return false;
        }
        m_claimed[device] = id;
        return true;
    }

    void releaseDevice(const std::string& device) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_claimed.find(device);
        if (it == m_claimed.end()) {
            return;
        }
        struct flock fl {};
        fl.l_type = F_UNLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = it->second;
        fl.l_len = 1;
        fcntl(m_ownersFd, F_OFD_SETLK, &fl);
        m_claimed.erase(it);
    }

    bool holdsDevice(const std::string& device, std::string& error) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_claimed.count(device) == 0) {
            error = "device \"" + device + "\" is not held by this collector";
            return false;
        }
        return true;
    }

    // The lock is an open-file-description lock: it goes only with the process.
    int takeoverGraceMs() const override { return 0; }

    bool lastStored(const std::string& device, std::string& payload, std::string& error) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        Statement s(m_db, "SELECT last_payload FROM devices WHERE name = ?1");
        if (!s.ok()) {
            return fail(sqlite3_errmsg(m_db), error);
        }
        s.bind(1, device);
        int rc = s.step();
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
            return fail(sqlite3_errmsg(m_db), error);
        }
        payload = rc == SQLITE_ROW ? s.text(0) : "";
        return succeed();
    }

    bool commit(const std::string& device, const std::string& payload,
                const std::vector<DecodedField>& fields, StoredRecord& out,
                std::string& error) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_book.commitStarting();
        auto owned = m_claimed.find(device);
        if (owned == m_claimed.end()) {
            return fail("device \"" + device + "\" is not held by this collector", error);
        }
        if (!exec("BEGIN IMMEDIATE", error)) {
            return false;
        }
        out.device = device;
        out.payload = payload;
        out.collectedAt = utcNow();
        out.fields = fields;
        std::string names;
        std::string params;
        for (size_t i = 0; i < fields.size(); ++i) {
            names += ", \"" + fields[i].name + "\"";
            params += ", ?" + std::to_string(i + 4);
        }
        bool ok = false;
        {
            Statement ins(m_db, "INSERT INTO records (device, payload, collected_at" + names +
                                    ") VALUES (?1, ?2, ?3" + params + ")");
            if (ins.ok()) {
                ins.bind(1, device);
                ins.bind(2, payload);
                ins.bind(3, out.collectedAt);
                for (size_t i = 0; i < fields.size(); ++i) {
                    ins.bind(static_cast<int>(i + 4), fields[i].value);
                }
                ok = ins.step() == SQLITE_DONE;
            }
        }
        if (ok) {
            out.id = sqlite3_last_insert_rowid(m_db);
            Statement upd(
                m_db, "UPDATE devices SET last_payload = ?1, last_record_id = ?2 WHERE id = ?3");
            ok = upd.ok();
            if (ok) {
                upd.bind(1, payload);
                upd.bind(2, out.id);
                upd.bind(3, owned->second);
                ok = upd.step() == SQLITE_DONE && sqlite3_changes(m_db) == 1;
            }
        }
        if (!ok) {
            std::string reason = sqlite3_errmsg(m_db);
            std::string ignored;
            exec("ROLLBACK", ignored);
            return fail(reason, error);
        }
        if (!exec("COMMIT", error)) {
            std::string ignored;
            exec("ROLLBACK", ignored);
            return false;
        }
        m_book.committed(out.collectedAt);
        return succeed();
    }

    bool records(int64_t after, int limit, const std::string& device,
                 std::vector<StoredRecord>& out, std::string& error) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::string columns;
        for (const auto& f : m_layout) {
            columns += ", \"" + f.name + "\"";
        }
        Statement s(m_db, "SELECT id, device, payload, collected_at" + columns +
                              " FROM records WHERE id > ?1 AND (?2 = '' OR device = ?2)"
                              " ORDER BY id LIMIT ?3");
        if (!s.ok()) {
            return fail(sqlite3_errmsg(m_db), error);
        }
        s.bind(1, after);
        s.bind(2, device);
        s.bind(3, static_cast<int64_t>(limit));
        out.clear();
        int rc;
        while ((rc = s.step()) == SQLITE_ROW) {
            StoredRecord r;
            r.id = s.integer(0);
            r.device = s.text(1);
            r.payload = s.text(2);
            r.collectedAt = s.text(3);
            for (size_t i = 0; i < m_layout.size(); ++i) {
                r.fields.push_back({m_layout[i].name, s.value(static_cast<int>(i + 4))});
            }
            out.push_back(std::move(r));
        }
        if (rc != SQLITE_DONE) {
            return fail(sqlite3_errmsg(m_db), error);
        }
        return succeed();
    }

    bool search(const RecordQuery& query, std::vector<StoredRecord>& out,
                std::string& error) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<FieldValue> params;
        Statement s(m_db, searchSql(query, m_layout, SqlDialect::Sqlite, params));
        if (!s.ok()) {
            return fail(sqlite3_errmsg(m_db), error);
        }
        for (size_t i = 0; i < params.size(); ++i) {
            s.bind(static_cast<int>(i + 1), params[i]);
        }
        out.clear();
        int rc;
        while ((rc = s.step()) == SQLITE_ROW) {
            StoredRecord r;
            r.id = s.integer(0);
            r.device = s.text(1);
            r.payload = s.text(2);
            r.collectedAt = s.text(3);
            for (size_t i = 0; i < m_layout.size(); ++i) {
                r.fields.push_back({m_layout[i].name, s.value(static_cast<int>(i + 4))});
            }
            out.push_back(std::move(r));
        }
        if (rc != SQLITE_DONE) {
            return fail(sqlite3_errmsg(m_db), error);
        }
        return succeed();
    }

    bool stats(const StatsQuery& query, std::vector<StatsCell>& out, std::string& error) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<FieldValue> params;
        Statement s(m_db, statsSql(query, SqlDialect::Sqlite, params));
        if (!s.ok()) {
            return fail(sqlite3_errmsg(m_db), error);
        }
        for (size_t i = 0; i < params.size(); ++i) {
            s.bind(static_cast<int>(i + 1), params[i]);
        }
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
                c.code = s.value(code);
            }
            c.count = s.integer(count);
            c.sum = s.integer(count + 1);
            out.push_back(std::move(c));
        }
        if (rc != SQLITE_DONE) {
            return fail(sqlite3_errmsg(m_db), error);
        }
        return succeed();
    }

    bool countRecords(const std::string& device, int64_t& count, std::string& error) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        Statement s(m_db, "SELECT count(*) FROM records WHERE ?1 = '' OR device = ?1");
        if (!s.ok()) {
            return fail(sqlite3_errmsg(m_db), error);
        }
        s.bind(1, device);
        if (s.step() != SQLITE_ROW) {
            return fail(sqlite3_errmsg(m_db), error);
        }
        count = s.integer(0);
        return succeed();
    }

    StoreHealth health() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_book.health;
    }

private:
    static constexpr int kBusyMs = 1000;

    static const char* columnType(const FieldSpec& f) {
        return f.type == FieldSpec::Type::BcdTime ? "TEXT" : "INTEGER";
    }

    bool fail(const std::string& reason, std::string& error) {
        error = reason;
        return m_book.failed(reason);
    }
    bool succeed() { return m_book.succeeded(); }

    bool exec(const std::string& sql, std::string& error) {
        char* message = nullptr;
        if (sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
            std::string reason = message ? message : sqlite3_errmsg(m_db);
            sqlite3_free(message);
            return fail(reason, error);
        }
        return true;
    }

    // A layout field added to the config after the table was made gets its column.
    bool addMissingColumns(std::string& error) {
        std::map<std::string, bool> present;
        {
            Statement s(m_db, "PRAGMA table_info(records)");
            while (s.ok() && s.step() == SQLITE_ROW) {
                present[s.text(1)] = true;
            }
        }
        for (const auto& f : m_layout) {
            if (!present[f.name] &&
                !exec("ALTER TABLE records ADD COLUMN \"" + f.name + "\" " + columnType(f),
                      error)) {
                return false;
            }
        }
        return true;
    }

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

    std::mutex m_mutex;
    std::string m_path;
    std::vector<FieldSpec> m_layout;
    sqlite3* m_db = nullptr;
    int m_ownersFd = -1;
    std::map<std::string, int64_t> m_claimed;  // device -> locked byte
    StoreHealthBook m_book;
};

}  // namespace

std::unique_ptr<Store> makeSqliteStore(const std::string& path,
                                       const std::vector<FieldSpec>& layout) {
    return std::make_unique<SqliteStore>(path, layout);
}

}  // namespace qztd
