/*
 * Keeps the zone counts and their samples in SQLite or PostgreSQL through one shared set of SQL
 * statements. Each public method takes the mutex, then hands its SQL to the backend's run(),
 * either one statement at a time or as a list through transaction(). Results come back as text,
 * and the public methods turn the counts into integers. open() has to come first, because it
 * connects and makes the tables the other calls use. run() and transaction() take no lock
 * themselves: the mutex is not recursive, so they rely on the caller holding it.
 */
#include "zone_store.h"

#include <libpq-fe.h>
#include <sqlite3.h>

#include <chrono>
#include <mutex>

#include "pg_calls.h"
#include "store_backends.h"

namespace qztocc {

namespace {

const char kSamplesTable[] =
    "CREATE TABLE IF NOT EXISTS zone_samples ("
    " name TEXT NOT NULL,"
    " at TEXT NOT NULL,"
    " occupied BIGINT NOT NULL)";
// The name comes first because samples() fixes the name, then ranges and sorts on at.
const char kSamplesIndex[] =
    "CREATE INDEX IF NOT EXISTS zone_samples_name_at ON zone_samples(name, at)";

// Statements are written once, with $N parameters; SQLite reads them as ?N.
std::string sqliteText(const std::string& sql) {
    std::string out;
    for (size_t i = 0; i < sql.size(); ++i) {
        // SQLite would number $N names by first appearance, so "SET reset_day = $2 WHERE name =
        // $1" would bind the zone to the day. As ?2 and ?1 the numbers hold in any order. Every $
        // is replaced, so statement text must not use one for anything else; bound values are not
        // touched.
        out += sql[i] == '$' ? '?' : sql[i];
    }
    return out;
}

class SqliteZoneStore : public ZoneStore {
public:
    explicit SqliteZoneStore(std::string path) : m_path(std::move(path)) {}
    // Closing a null handle does nothing, so a store that was never opened can be destroyed.
    ~SqliteZoneStore() override { sqlite3_close(m_db); }

protected:
    bool connect(std::string& error) override {
        if (sqlite3_open_v2(m_path.c_str(), &m_db,
                            SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                            nullptr) != SQLITE_OK) {
            error = std::string("cannot open ") + m_path + ": " + sqlite3_errmsg(m_db);
            return false;
        }
        // The collector's commits hold the write lock only briefly.
        sqlite3_busy_timeout(m_db, 5000);
        // The setting belongs to the connection and not to the database file, so it is made on
        // every connect.
        return run("PRAGMA synchronous=FULL", {}, nullptr, error);
    }

    // Takes SQLite's write lock at the start, so any wait for another writer happens here and not
    // halfway through the steps. The lock covers the whole database, not just one row.
    const char* beginWrite() const override { return "BEGIN IMMEDIATE"; }

    bool run(const std::string& sql, const std::vector<std::string>& params, Rows* rows,
             std::string& error) override {
        sqlite3_stmt* stmt = nullptr;
        // Only the first statement in the text is compiled, so each call must carry exactly one.
        // On failure stmt stays null and there is nothing to finalize.
        if (sqlite3_prepare_v2(m_db, sqliteText(sql).c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
            error = sqlite3_errmsg(m_db);
            return false;
        }
        for (size_t i = 0; i < params.size(); ++i) {
            // SQLite counts parameters from 1, so params[0] becomes ?1. Every value is bound as
            // text, which is why the statements cast counts to BIGINT.
            sqlite3_bind_text(stmt, static_cast<int>(i + 1), params[i].c_str(),
                              static_cast<int>(params[i].size()), SQLITE_TRANSIENT);
        }
        int rc;
        // Statements without a result need stepping too, since that is what executes them. With
        // rows null, any rows are read and dropped.
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            if (rows != nullptr) {
                std::vector<std::string> row;
                for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
                    const unsigned char* t = sqlite3_column_text(stmt, c);
                    // NULL becomes an empty string, as PQgetvalue also gives, so both backends
                    // return the same rows.
                    row.push_back(t ? reinterpret_cast<const char*>(t) : "");
                }
                rows->push_back(std::move(row));
            }
        }
        sqlite3_finalize(stmt);
        if (rc != SQLITE_DONE) {
            error = sqlite3_errmsg(m_db);
            return false;
        }
        return true;
    }

private:
    std::string m_path;
    sqlite3* m_db = nullptr;
};

class PgZoneStore : public ZoneStore {
public:
    explicit PgZoneStore(std::string url) : m_url(std::move(url)) {}
    ~PgZoneStore() override { PQfinish(m_conn); }

protected:
    bool connect(std::string& error) override {
        // run() calls this again to reconnect, so the old connection is closed first; PQfinish
        // accepts null.
        PQfinish(m_conn);
        m_conn = nullptr;
        // Noted before the attempt, so a failed attempt also counts towards the limit of one a
        // second in run().
        m_lastConnect = std::chrono::steady_clock::now();
        // The URL's own connect_timeout and keepalives, if any, win over these.
        const char* keys[qztd::kPgBoundCount + 2];
        const char* values[qztd::kPgBoundCount + 2];
        for (int i = 0; i < qztd::kPgBoundCount; ++i) {
            keys[i] = qztd::kPgBoundKeys[i];
            values[i] = qztd::kPgBoundValues[i];
        }
        // With expansion on (the final 1 below), libpq unpacks the URL where dbname stands, and
        // later keywords override earlier ones. Placed before the bounds, the URL would lose to
        // them.
        keys[qztd::kPgBoundCount] = "dbname";
        values[qztd::kPgBoundCount] = m_url.c_str();
        keys[qztd::kPgBoundCount + 1] = values[qztd::kPgBoundCount + 1] = nullptr;
        m_conn = PQconnectdbParams(keys, values, 1);
        if (m_conn == nullptr || PQstatus(m_conn) != CONNECTION_OK) {
            error = std::string("cannot connect: ") +
                    (m_conn ? oneLine(PQerrorMessage(m_conn)) : "out of memory");
            return false;
        }
        // Without this libpq prints notices to stderr, such as the one for a table that already
        // exists. It is set per connection, so a reconnect needs it again.
        PQsetNoticeProcessor(
            m_conn, [](void*, const char*) {}, nullptr);
        return true;
    }

    // This takes no row lock by itself; in set() and resetIfDue() the first UPDATE does.
    const char* beginWrite() const override { return "BEGIN"; }
    // The collectors' own lock for their schema (pg_store.cpp).
    const char* schemaLock() const override { return "SELECT pg_advisory_xact_lock(20826, 0)"; }

    bool run(const std::string& sql, const std::vector<std::string>& params, Rows* rows,
             std::string& error) override {
        if (m_conn == nullptr || PQstatus(m_conn) != CONNECTION_OK) {
            // Re-made after the server went away, at most once a second.
            if (std::chrono::steady_clock::now() - m_lastConnect < std::chrono::seconds(1)) {
                error = "not connected to the store";
                return false;
            }
            if (!connect(error)) {
                return false;
            }
        }
        std::vector<const char*> values;
        for (const auto& p : params) {
            values.push_back(p.c_str());
        }
        // Bounded: a server that stops answering costs a reconnect, never a
        // thread (the HTTP routes and the boards wait on this one).
        PGresult* r =
            m_calls.execParams(m_conn, sql, static_cast<int>(values.size()), values.data());
        auto status = r != nullptr ? PQresultStatus(r) : PGRES_FATAL_ERROR;
        // TUPLES_OK also covers a SELECT that finds no rows, so an empty result is a success.
        bool ok = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
        if (!ok) {
            // Without a result the reason comes from m_calls, which made the call, and not from
            // the connection.
            error = oneLine(r != nullptr ? PQerrorMessage(m_conn) : m_calls.reason(m_conn));
        } else if (rows != nullptr) {
            for (int i = 0; i < PQntuples(r); ++i) {
                std::vector<std::string> row;
                for (int c = 0; c < PQnfields(r); ++c) {
                    row.push_back(PQgetvalue(r, i, c));
                }
                rows->push_back(std::move(row));
            }
        }
        PQclear(r);
        return ok;
    }

private:
    // libpq messages end in a newline and may span several lines. Each break or tab becomes one
    // space and trailing spaces go, so "a\nb\n" gives "a b".
    static std::string oneLine(const std::string& text) {
        std::string out;
        for (char c : text) {
            out += c == '\n' || c == '\r' || c == '\t' ? ' ' : c;
        }
        while (!out.empty() && out.back() == ' ') {
            out.pop_back();
        }
        return out;
    }

    std::string m_url;
    PGconn* m_conn = nullptr;
    std::chrono::steady_clock::time_point m_lastConnect{};
    qztd::StoreHealthBook m_book;  // what the bounded calls report to; not shown
    qztd::PgCalls m_calls{m_book};
};

}  // namespace

bool ZoneStore::open(std::string& error) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!connect(error)) {
        return false;
    }
    std::vector<std::pair<std::string, std::vector<std::string>>> steps;
    // SQLite has no such statement: BEGIN IMMEDIATE already keeps a second writer out. Where there
    // is one it must be the first step, and the lock ends with the transaction.
    if (*schemaLock() != '\0') {
        steps.push_back({schemaLock(), {}});
    }
    steps.push_back({qztd::kZonesTable, {}});
    steps.push_back({kSamplesTable, {}});
    steps.push_back({kSamplesIndex, {}});
    std::vector<Rows> results;
    return transaction(steps, results, error);
}

bool ZoneStore::transaction(
    const std::vector<std::pair<std::string, std::vector<std::string>>>& steps,
    std::vector<Rows>& results, std::string& error) {
    if (!run(beginWrite(), {}, nullptr, error)) {
        return false;
    }
    // One slot per step, at the same index, so callers read the second step's rows from
    // results[1].
    results.assign(steps.size(), Rows{});
    for (size_t i = 0; i < steps.size(); ++i) {
        if (!run(steps[i].first, steps[i].second, &results[i], error)) {
            // The rollback's own error is dropped so the caller sees the one that stopped the
            // step.
            std::string ignored;
            run("ROLLBACK", {}, nullptr, ignored);
            return false;
        }
    }
    if (!run("COMMIT", {}, nullptr, error)) {
        // A failed COMMIT can leave the transaction open, and the next BEGIN on this connection
        // would then fail.
        std::string ignored;
        run("ROLLBACK", {}, nullptr, ignored);
        return false;
    }
    return true;
}

bool ZoneStore::ensure(const std::string& zone, const std::string& resetDay, std::string& error) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // An existing zone keeps its count, and a recorded reset_day is never overwritten, so the call
    // can be repeated. After a first reset day is set here, resetIfDue() for that same day does
    // nothing.
    return run("INSERT INTO zones (name) VALUES ($1) ON CONFLICT (name) DO NOTHING", {zone},
               nullptr, error) &&
           (resetDay.empty() ||
            run("UPDATE zones SET reset_day = $2 WHERE name = $1 AND reset_day IS NULL",
                {zone, resetDay}, nullptr, error));
}

bool ZoneStore::list(std::vector<ZoneRow>& out, std::string& error) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Rows rows;
    if (!run("SELECT name, occupied, updated_at, COALESCE(reset_day, '') FROM zones ORDER BY name",
             {}, &rows, error)) {
        return false;
    }
    // Cleared only once the query has succeeded, so a failure leaves the caller's old list in
    // place.
    out.clear();
    for (const auto& r : rows) {
        out.push_back({r[0], std::stoll(r[1]), r[2], r[3]});
    }
    return true;
}

bool ZoneStore::set(const std::string& zone, int64_t occupied, const std::string& now,
                    int64_t& before, std::string& error) {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<Rows> results;
    // The first update takes the row's lock, so no record's commit falls
    // between reading the old count and writing the new one.
    if (!transaction({{"UPDATE zones SET updated_at = updated_at WHERE name = $1", {zone}},
                      {"SELECT occupied FROM zones WHERE name = $1", {zone}},
                      {"UPDATE zones SET occupied = CAST($2 AS BIGINT), updated_at = $3 "
                       "WHERE name = $1",
                       {zone, std::to_string(occupied), now}}},
                     results, error)) {
        return false;
    }
    // An UPDATE that matches no row still succeeds, so an unknown zone shows only as an empty
    // result of the second step. `before` is then left unwritten.
    if (results[1].empty()) {
        error = "no zone named " + zone + " in the store";
        return false;
    }
    before = std::stoll(results[1][0][0]);
    return true;
}

bool ZoneStore::resetIfDue(const std::string& zone, int64_t value, const std::string& day,
                           const std::string& now, bool& done, int64_t& before,
                           std::string& error) {
    std::lock_guard<std::mutex> lock(m_mutex);
    done = false;
    std::vector<Rows> results;
    // Under the row's lock only the first collector to get there resets.
    if (!transaction({{"UPDATE zones SET updated_at = updated_at WHERE name = $1", {zone}},
                      {"SELECT occupied FROM zones WHERE name = $1 AND "
                       "(reset_day IS NULL OR reset_day < $2)",
                       {zone, day}},
                      {"UPDATE zones SET occupied = CAST($3 AS BIGINT), updated_at = $4, "
                       "reset_day = $2 WHERE name = $1 AND (reset_day IS NULL OR reset_day < $2)",
                       {zone, day, std::to_string(value), now}}},
                     results, error)) {
        return false;
    }
    // The SELECT and the last UPDATE share one condition under one lock, so a row here means the
    // reset was made. The days compare as text, which orders YYYY-MM-DD correctly; an equal or
    // earlier day changes nothing. An unknown zone also returns true with done false.
    if (!results[1].empty()) {
        done = true;
        before = std::stoll(results[1][0][0]);
    }
    return true;
}

bool ZoneStore::addSample(const std::string& zone, const std::string& at, int64_t occupied,
                          std::string& error) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return run("INSERT INTO zone_samples (name, at, occupied) VALUES ($1, $2, CAST($3 AS BIGINT))",
               {zone, at, std::to_string(occupied)}, nullptr, error);
}

bool ZoneStore::samples(const std::string& zone, const std::string& since,
                        std::vector<ZoneSample>& out, std::string& error) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Rows rows;
    if (!run("SELECT at, occupied FROM zone_samples WHERE name = $1 AND at >= $2 ORDER BY at",
             {zone, since}, &rows, error)) {
        return false;
    }
    out.clear();
    for (const auto& r : rows) {
        out.push_back({r[0], std::stoll(r[1])});
    }
    return true;
}

bool ZoneStore::prune(const std::string& before, std::string& error) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Covers all zones; a sample exactly at `before` stays.
    return run("DELETE FROM zone_samples WHERE at < $1", {before}, nullptr, error);
}

std::unique_ptr<ZoneStore> makeZoneStore(const std::string& url) {
    if (url.rfind("sqlite://", 0) == 0 && url.size() > 9) {
        return std::make_unique<SqliteZoneStore>(url.substr(9));
    }
    if (url.rfind("postgresql://", 0) == 0 || url.rfind("postgres://", 0) == 0) {
        // The URL is passed whole because libpq parses it. Neither store connects until open().
        return std::make_unique<PgZoneStore>(url);
    }
    return nullptr;
}

}  // namespace qztocc
