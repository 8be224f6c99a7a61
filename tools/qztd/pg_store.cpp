// The PostgreSQL back end (libpq): one connection per collector, shared by
// its device workers.  Device ownership is a session advisory lock per device
// (keys kLockClass and the device's id); a lost connection loses the locks, so
// every commit checks in its own transaction that the lock is still held.
// Commits also take one transaction lock shared by all collectors, so that
// record ids increase in commit order across sites.
#include <libpq-fe.h>

#include <chrono>
#include <map>
#include <mutex>

#include "record_query.h"
#include "store_backends.h"

namespace qztd {

namespace {

constexpr int kLockClass = 0x515A;   // first key of every qztd advisory lock
constexpr int kCommitOrderLock = 0;  // second key of the commit-order lock; device ids start at 1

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
    int64_t integer(int row, int col) const { return std::stoll(text(row, col)); }

private:
    PGresult* m_r;
};

class PostgresStore : public Store {
public:
    PostgresStore(std::string url, std::vector<FieldSpec> layout)
        : m_url(std::move(url)), m_layout(std::move(layout)) {
        m_book.health.backend = "postgresql";
    }
    ~PostgresStore() override { PQfinish(m_conn); }

    bool open(std::string& error) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!connect(error)) {
            return false;
        }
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
            " last_record_id BIGINT);";
        std::string alters;
        for (const auto& f : m_layout) {
            alters += "ALTER TABLE records ADD COLUMN IF NOT EXISTS \"" + f.name + "\" " +
                      columnType(f) + ";";
        }
        for (const auto& index : searchIndexSql(m_layout)) {
            alters += index + ";";
        }
        if (!exec("BEGIN;" + schema + alters + "COMMIT;", error)) {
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
        auto it = m_claimed.find(device);
        if (it != m_claimed.end() && it->second.held) {
            return true;
        }
        int64_t id = 0;
        if (!deviceId(device, id, reason)) {
            return false;
        }
        std::string key = std::to_string(id);
        const char* params[] = {key.c_str()};
        Result r(PQexecParams(
            m_conn,
            ("SELECT pg_try_advisory_lock(" + std::to_string(kLockClass) + ", $1::int)").c_str(), 1,
            nullptr, params, nullptr, nullptr, 0));
        if (!r.ok() || r.rows() != 1) {
            return fail(PQerrorMessage(m_conn), reason);
        }
        if (r.text(0, 0) != "t") {
            reason = "device \"" + device + "\" is already collected by another qztd on " +
                     m_book.health.location;
            return false;
        }
        m_claimed[device] = Claim{id, true};
        return succeed();
    }

    void releaseDevice(const std::string& device) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_claimed.find(device);
        if (it == m_claimed.end()) {
            return;
        }
        if (it->second.held && m_conn != nullptr && PQstatus(m_conn) == CONNECTION_OK) {
            std::string key = std::to_string(it->second.id);
            const char* params[] = {key.c_str()};
            Result r(PQexecParams(
                m_conn,
                ("SELECT pg_advisory_unlock(" + std::to_string(kLockClass) + ", $1::int)").c_str(),
                1, nullptr, params, nullptr, nullptr, 0));
        }
        m_claimed.erase(it);
    }

    bool holdsDevice(const std::string& device, std::string& error) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!ready(error)) {
            return false;
        }
        auto owned = m_claimed.find(device);
        if (owned == m_claimed.end() || !owned->second.held) {
            return fail("device \"" + device + "\" is not held by this collector", error);
        }
        if (!lockHeld(owned->second.id, error)) {
            owned->second.held = false;
            return false;
        }
        return succeed();
    }

    // Longer than a deletion exchange (about 0.4 s) by far.
    int takeoverGraceMs() const override { return 3000; }

    bool lastStored(const std::string& device, std::string& payload, std::string& error) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!ready(error)) {
            return false;
        }
        const char* params[] = {device.c_str()};
        Result r(PQexecParams(m_conn, "SELECT last_payload FROM devices WHERE name = $1", 1,
                              nullptr, params, nullptr, nullptr, 0));
        if (!r.ok()) {
            return fail(PQerrorMessage(m_conn), error);
        }
        payload = r.rows() == 1 ? r.text(0, 0) : "";
        return succeed();
    }

    bool commit(const std::string& device, const std::string& payload,
                const std::vector<DecodedField>& fields, StoredRecord& out,
                std::string& error) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_book.commitStarting();
        if (!ready(error)) {
            return false;
        }
        auto owned = m_claimed.find(device);
        if (owned == m_claimed.end() || !owned->second.held) {
            return fail("device \"" + device + "\" is not held by this collector", error);
        }
        out.device = device;
        out.payload = payload;
        out.collectedAt = utcNow();
        out.fields = fields;
        if (!exec("BEGIN", error)) {
            return false;
        }
        bool ok = exec("SELECT pg_advisory_xact_lock(" + std::to_string(kLockClass) + ", " +
                           std::to_string(kCommitOrderLock) + ")",
                       error);
        std::string key = std::to_string(owned->second.id);
        if (ok && !lockHeld(owned->second.id, error)) {
            ok = false;
            owned->second.held = false;
        }
        if (ok) {
            std::string names;
            std::string placeholders;
            std::vector<std::string> values{device, payload, out.collectedAt};
            std::vector<bool> nulls{false, false, false};
            for (size_t i = 0; i < fields.size(); ++i) {
                names += ", \"" + fields[i].name + "\"";
                placeholders += ", $" + std::to_string(i + 4);
                if (auto n = std::get_if<int64_t>(&fields[i].value)) {
                    values.push_back(std::to_string(*n));
                    nulls.push_back(false);
                    placeholders += "::bigint";
                } else if (auto s = std::get_if<std::string>(&fields[i].value)) {
                    values.push_back(*s);
                    nulls.push_back(false);
                    placeholders += "::text";
                } else {
                    values.push_back("");
                    nulls.push_back(true);
                }
            }
            std::vector<const char*> params;
            for (size_t i = 0; i < values.size(); ++i) {
                params.push_back(nulls[i] ? nullptr : values[i].c_str());
            }
            Result r(PQexecParams(
                m_conn,
                ("INSERT INTO records (device, payload, collected_at" + names +
                 ") VALUES ($1, $2, $3::timestamptz" + placeholders + ") RETURNING id")
                    .c_str(),
                static_cast<int>(params.size()), nullptr, params.data(), nullptr, nullptr, 0));
            ok = r.ok() && r.rows() == 1;
            if (ok) {
                out.id = r.integer(0, 0);
            } else {
                error = PQerrorMessage(m_conn);
            }
        }
        if (ok) {
            std::string id = std::to_string(out.id);
            const char* params[] = {payload.c_str(), id.c_str(), key.c_str()};
            Result r(PQexecParams(m_conn,
                                  "UPDATE devices SET last_payload = $1, last_record_id = "
                                  "$2::bigint WHERE id = $3::int",
                                  3, nullptr, params, nullptr, nullptr, 0));
            ok = r.ok();
            if (!ok) {
                error = PQerrorMessage(m_conn);
            }
        }
        if (!ok) {
            std::string reason = error;
            exec("ROLLBACK", error);
            return fail(reason, error);
        }
        if (!exec("COMMIT", error)) {
            return false;
        }
        m_book.committed(out.collectedAt);
        return succeed();
    }

    bool records(int64_t after, int limit, const std::string& device,
                 std::vector<StoredRecord>& out, std::string& error) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!ready(error)) {
            return false;
        }
        std::string columns;
        for (const auto& f : m_layout) {
            columns += ", \"" + f.name + "\"";
        }
        std::string a = std::to_string(after);
        std::string l = std::to_string(limit);
        const char* params[] = {a.c_str(), device.c_str(), l.c_str()};
        Result r(
            PQexecParams(m_conn,
                         ("SELECT id, device, payload, to_char(collected_at AT TIME ZONE 'UTC', "
                          "'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"')" +
                          columns +
                          " FROM records WHERE id > $1::bigint AND ($2 = '' OR device = $2)"
                          " ORDER BY id LIMIT $3::int")
                             .c_str(),
                         3, nullptr, params, nullptr, nullptr, 0));
        if (!r.ok()) {
            return fail(PQerrorMessage(m_conn), error);
        }
        out.clear();
        for (int i = 0; i < r.rows(); ++i) {
            StoredRecord rec;
            rec.id = r.integer(i, 0);
            rec.device = r.text(i, 1);
            rec.payload = r.text(i, 2);
            rec.collectedAt = r.text(i, 3);
            for (size_t k = 0; k < m_layout.size(); ++k) {
                int col = static_cast<int>(k + 4);
                FieldValue v;
                if (!r.isNull(i, col)) {
                    if (m_layout[k].type == FieldSpec::Type::BcdTime) {
                        v = r.text(i, col);
                    } else {
                        v = r.integer(i, col);
                    }
                }
                rec.fields.push_back({m_layout[k].name, v});
            }
            out.push_back(std::move(rec));
        }
        return succeed();
    }

    bool search(const RecordQuery& query, std::vector<StoredRecord>& out,
                std::string& error) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!ready(error)) {
            return false;
        }
        std::vector<FieldValue> values;
        const std::string sql = searchSql(query, m_layout, SqlDialect::Postgres, values);
        Result r(execWith(sql, values));
        if (!r.ok()) {
            return fail(PQerrorMessage(m_conn), error);
        }
        out.clear();
        for (int i = 0; i < r.rows(); ++i) {
            StoredRecord rec;
            rec.id = r.integer(i, 0);
            rec.device = r.text(i, 1);
            rec.payload = r.text(i, 2);
            rec.collectedAt = r.text(i, 3);
            for (size_t k = 0; k < m_layout.size(); ++k) {
                rec.fields.push_back({m_layout[k].name,
                                      fieldValue(r, i, static_cast<int>(k + 4), m_layout[k].type)});
            }
            out.push_back(std::move(rec));
        }
        return succeed();
    }

    bool stats(const StatsQuery& query, std::vector<StatsCell>& out, std::string& error) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!ready(error)) {
            return false;
        }
        std::vector<FieldValue> values;
        Result r(execWith(statsSql(query, SqlDialect::Postgres, values), values));
        if (!r.ok()) {
            return fail(PQerrorMessage(m_conn), error);
        }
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
        return succeed();
    }

    bool countRecords(const std::string& device, int64_t& count, std::string& error) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!ready(error)) {
            return false;
        }
        const char* params[] = {device.c_str()};
        Result r(PQexecParams(m_conn, "SELECT count(*) FROM records WHERE $1 = '' OR device = $1",
                              1, nullptr, params, nullptr, nullptr, 0));
        if (!r.ok() || r.rows() != 1) {
            return fail(PQerrorMessage(m_conn), error);
        }
        count = r.integer(0, 0);
        return succeed();
    }

    StoreHealth health() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_book.health;
    }

private:
    struct Claim {
        int64_t id = 0;
        bool held = false;
    };

    static const char* columnType(const FieldSpec& f) {
        return f.type == FieldSpec::Type::BcdTime ? "TEXT" : "BIGINT";
    }

    static FieldValue fieldValue(const Result& r, int row, int col, FieldSpec::Type type) {
        if (r.isNull(row, col)) {
            return std::monostate{};
        }
        if (type == FieldSpec::Type::BcdTime) {
            return r.text(row, col);
        }
        return r.integer(row, col);
    }

    // A statement with its placeholders' values as text.
    PGresult* execWith(const std::string& sql, const std::vector<FieldValue>& values) {
        std::vector<std::string> texts;
        std::vector<const char*> params;
        texts.reserve(values.size());
        for (const auto& v : values) {
            if (auto n = std::get_if<int64_t>(&v)) {
                texts.push_back(std::to_string(*n));
            } else if (auto t = std::get_if<std::string>(&v)) {
                texts.push_back(*t);
            } else {
                texts.emplace_back();
            }
        }
        for (size_t i = 0; i < values.size(); ++i) {
            params.push_back(std::holds_alternative<std::monostate>(values[i]) ? nullptr
                                                                               : texts[i].c_str());
        }
        return PQexecParams(m_conn, sql.c_str(), static_cast<int>(params.size()), nullptr,
                            params.data(), nullptr, nullptr, 0);
    }

    bool fail(const std::string& reason, std::string& error) {
        // libpq's messages span lines; a log line must not.
        error.clear();
        for (char c : reason) {
            if (c == '\n' || c == '\t' || c == '\r') {
                c = ' ';
            }
            if (c != ' ' || (!error.empty() && error.back() != ' ')) {
                error += c;
            }
        }
        while (!error.empty() && error.back() == ' ') {
            error.pop_back();
        }
        return m_book.failed(error);
    }
    bool succeed() { return m_book.succeeded(); }

    bool connect(std::string& error) {
        PQfinish(m_conn);
        m_conn = nullptr;
        m_lastConnect = std::chrono::steady_clock::now();
        // The URL's own connect_timeout, if any, wins over this default.
        const char* keys[] = {"connect_timeout", "dbname", nullptr};
        const char* values[] = {"3", m_url.c_str(), nullptr};
        m_conn = PQconnectdbParams(keys, values, 1);
        if (m_conn == nullptr || PQstatus(m_conn) != CONNECTION_OK) {
            return fail(std::string("cannot connect: ") +
                            (m_conn ? PQerrorMessage(m_conn) : "out of memory"),
                        error);
        }
        m_book.health.location =
            std::string(PQhost(m_conn)) + ":" + PQport(m_conn) + "/" + PQdb(m_conn);
        // A new session holds none of the old session's locks.
        for (auto& [name, claim] : m_claimed) {
            claim.held = false;
        }
        // Server notices ("relation already exists, skipping") are not for the log.
        PQsetNoticeProcessor(
            m_conn, [](void*, const char*) {}, nullptr);
        Result r(PQexec(m_conn, "SET TIME ZONE 'UTC'"));
        return true;
    }

    // The connection, re-made after the server went away (at most once a second).
    bool ready(std::string& error) {
        if (m_conn != nullptr && PQstatus(m_conn) == CONNECTION_OK) {
            return true;
        }
        if (std::chrono::steady_clock::now() - m_lastConnect < std::chrono::seconds(1)) {
            return fail(m_book.health.error.empty() ? "not connected" : m_book.health.error, error);
        }
        return connect(error);
    }

    // Whether this session holds the advisory lock of device `id`.
    bool lockHeld(int64_t id, std::string& error) {
        std::string key = std::to_string(id);
        const char* params[] = {key.c_str()};
        Result r(PQexecParams(m_conn,
                              ("SELECT 1 FROM pg_locks WHERE locktype = 'advisory' AND classid = " +
                               std::to_string(kLockClass) +
                               " AND objid = $1::int AND objsubid = 2 AND granted AND pid = "
                               "pg_backend_pid()")
                                  .c_str(),
                              1, nullptr, params, nullptr, nullptr, 0));
        if (r.ok() && r.rows() == 1) {
            return true;
        }
        error = r.ok() ? "the lock on device " + key + " was lost" : PQerrorMessage(m_conn);
        return false;
    }

    bool exec(const std::string& sql, std::string& error) {
        Result r(PQexec(m_conn, sql.c_str()));
        if (!r.ok()) {
            return fail(PQerrorMessage(m_conn), error);
        }
        return true;
    }

    bool deviceId(const std::string& device, int64_t& id, std::string& error) {
        const char* params[] = {device.c_str()};
        Result ins(PQexecParams(
            m_conn, "INSERT INTO devices (name) VALUES ($1) ON CONFLICT (name) DO NOTHING", 1,
            nullptr, params, nullptr, nullptr, 0));
        if (!ins.ok()) {
            return fail(PQerrorMessage(m_conn), error);
        }
        Result r(PQexecParams(m_conn, "SELECT id FROM devices WHERE name = $1", 1, nullptr, params,
                              nullptr, nullptr, 0));
        if (!r.ok() || r.rows() != 1) {
            return fail(PQerrorMessage(m_conn), error);
        }
        id = r.integer(0, 0);
        return true;
    }

    std::mutex m_mutex;
    std::string m_url;
    std::vector<FieldSpec> m_layout;
    PGconn* m_conn = nullptr;
    std::chrono::steady_clock::time_point m_lastConnect{};
    std::map<std::string, Claim> m_claimed;
    StoreHealthBook m_book;
};

}  // namespace

std::unique_ptr<Store> makePostgresStore(const std::string& url,
                                         const std::vector<FieldSpec>& layout) {
    return std::make_unique<PostgresStore>(url, layout);
}

std::unique_ptr<Store> makeStore(const std::string& url, const std::vector<FieldSpec>& layout,
                                 std::string& error) {
    if (url.rfind("sqlite://", 0) == 0 && url.size() > 9) {
        return makeSqliteStore(url.substr(9), layout);
    }
    if (url.rfind("postgresql://", 0) == 0 || url.rfind("postgres://", 0) == 0) {
        return makePostgresStore(url, layout);
    }
    error = "unsupported store url (sqlite:// or postgresql://)";
    return nullptr;
}

}  // namespace qztd
