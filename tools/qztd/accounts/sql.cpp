/*
 * Runs SQL for the accounts tables on a SQLite file or a PostgreSQL server behind one interface.
 * The factory at the end picks the back end from the URL's prefix and does no more than construct
 * it, so open() has to succeed before statements are run. Both back ends take parameters in the
 * order of the "?" marks and hand columns back as text. The SQLite side keeps one handle for its
 * lifetime. The PostgreSQL side replaces a lost connection between transactions and remembers an
 * open transaction, so that its remaining statements cannot run on a new connection.
 */
#include "sql.h"

#include <sqlite3.h>

#include "pg_calls.h"

namespace qztacc {

namespace {

// How long SQLite keeps retrying a database locked by another connection before the statement
// fails as busy.
constexpr int kBusyMs = 5000;

class SqliteDb : public SqlDb {
public:
    explicit SqliteDb(std::string path) : m_path(std::move(path)) {}
    // Closing a null handle does nothing, so an object that was never opened can be destroyed.
    // run() finalizes each statement before it returns, which leaves none to keep the handle from
    // closing.
    ~SqliteDb() override { sqlite3_close(m_db); }

    bool open(std::string& error) override {
        if (sqlite3_open_v2(m_path.c_str(), &m_db,
                            SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                            nullptr) != SQLITE_OK) {
            // SQLite normally leaves a handle behind even when opening fails. The message is read
            // from it, and the destructor closes it.
            error = "cannot open " + m_path + ": " + sqlite3_errmsg(m_db);
            return false;
        }
        sqlite3_busy_timeout(m_db, kBusyMs);
        // WAL lets readers go on while a writer commits, and FULL syncs the log at each commit, so
        // a committed change outlives a power cut.
        return script("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", error);
    }

    bool run(const std::string& sql, const std::vector<SqlValue>& params, std::vector<SqlRow>* rows,
             std::string& error) override {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(m_db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
            error = sqlite3_errmsg(m_db);
            return false;
        }
        for (size_t i = 0; i < params.size(); ++i) {
            // SQLite numbers parameters from 1: params[0] goes to the first "?".
            const int at = static_cast<int>(i + 1);
            if (auto n = std::get_if<int64_t>(&params[i])) {
                sqlite3_bind_int64(stmt, at, *n);
            } else if (auto t = std::get_if<std::string>(&params[i])) {
                // SQLITE_TRANSIENT makes SQLite take its own copy of the text, so the binding does
                // not depend on how long the caller's string lives.
                sqlite3_bind_text(stmt, at, t->c_str(), static_cast<int>(t->size()),
                                  SQLITE_TRANSIENT);
            } else {
                sqlite3_bind_null(stmt, at);
            }
        }
        int rc = SQLITE_ROW;
        // Stepping is what executes the statement, so the loop runs to the end even when the
        // caller wants no rows.
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            if (rows != nullptr) {
                SqlRow row;
                for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
                    // SQLite converts a number to text here, so 42 arrives as "42"; a null pointer
                    // means NULL. The text has to be copied now, because the next step invalidates
                    // it.
                    const unsigned char* text = sqlite3_column_text(stmt, c);
                    row.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "");
                }
                rows->push_back(std::move(row));
            }
        }
        const bool ok = rc == SQLITE_DONE;
        if (!ok) {
            // Read before the statement is finalized, while the message still belongs to the
            // failed step. Rows fetched before the failure stay in `rows`, so the caller must go
            // by the return value.
            error = sqlite3_errmsg(m_db);
        }
        sqlite3_finalize(stmt);
        return ok;
    }

    bool script(const std::string& sql, std::string& error) override {
        char* message = nullptr;
        // Statements run in turn up to the first that fails; the ones before it keep their effect
        // unless the script opened a transaction. SQLite allocates the message, hence
        // sqlite3_free.
        if (sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
            error = message != nullptr ? message : "the statement failed";
            sqlite3_free(message);
            return false;
        }
        return true;
    }

    bool postgres() const override { return false; }

private:
    std::string m_path;
    sqlite3* m_db = nullptr;
};

// Every wait on the server is bounded (pg_calls.h): a server that stops
// answering costs a call at most PgCalls::kCallLimit, and the connection is
// then made anew.
class PostgresDb : public SqlDb {
public:
    explicit PostgresDb(std::string url) : m_url(std::move(url)), m_calls(m_book) {}
    ~PostgresDb() override { PQfinish(m_conn); }

    bool open(std::string& error) override {
        if (!connect(error)) {
            return false;
        }
        // Keeps times from depending on the server's own zone. It is a setting of the session, so
        // connected() repeats it on each new connection.
        return script("SET TIME ZONE 'UTC'", error);
    }

    bool run(const std::string& sql, const std::vector<SqlValue>& params, std::vector<SqlRow>* rows,
             std::string& error) override {
        if (!connected(error)) {
            return false;
        }
        // "?" becomes "$1", "$2", ... (the statements hold no "?" otherwise).
        std::string text;
        // For example "a = ? AND b = ?" becomes "a = $1 AND b = $2".
        int n = 0;
        for (char c : sql) {
            if (c == '?') {
                text += "$" + std::to_string(++n);
            } else {
                text += c;
            }
        }
        std::vector<std::string> values;
        std::vector<const char*> pointers;
        values.reserve(params.size());
        for (const auto& p : params) {
            if (auto i = std::get_if<int64_t>(&p)) {
                values.push_back(std::to_string(*i));
            } else if (auto t = std::get_if<std::string>(&p)) {
                values.push_back(*t);
            } else {
                // Holds the place of a NULL so that values[i] still belongs to params[i]; the null
                // pointer given below is what makes it NULL.
                values.emplace_back();
            }
        }
        // A second pass, once `values` has stopped growing: a string that is moved can take its
        // characters along and leave an earlier c_str() dangling.
        for (size_t i = 0; i < params.size(); ++i) {
            pointers.push_back(
                std::holds_alternative<std::nullptr_t>(params[i]) ? nullptr : values[i].c_str());
        }
        PGresult* r =
            m_calls.execParams(m_conn, text, static_cast<int>(params.size()), pointers.data());
        return finish(r, rows, error);
    }

    bool script(const std::string& sql, std::string& error) override {
        // Compared exactly: "commit" or "COMMIT;" would not clear the flag of a lost transaction,
        // and later statements would go on failing.
        const bool ends = sql == "COMMIT" || sql == "ROLLBACK";
        if (ends && m_inTransaction && !live()) {
            // The server has rolled the transaction back with the connection.
            m_inTransaction = false;
            // A ROLLBACK is reported as failed just like a COMMIT, but with the flag cleared the
            // next statement may connect again.
            error = kLostInTransaction;
            return false;
        }
        if (!connected(error)) {
            return false;
        }
        return finish(m_calls.exec(m_conn, sql), nullptr, error);
    }

    bool postgres() const override { return true; }
    void abandon() override { m_calls.abandon(); }

private:
    static constexpr const char* kLostInTransaction =
        "the connection to the database was lost in a transaction";

    // Reads libpq's own record of the connection and sends nothing, so a loss shows up after a
    // call has run into it.
    bool live() const { return m_conn != nullptr && PQstatus(m_conn) == CONNECTION_OK; }

    // Takes over the result and clears it; a null result gets its error text from PgCalls.
    bool finish(PGresult* r, std::vector<SqlRow>* rows, std::string& error) {
        // A lost connection cannot tell its transaction state, so the flag keeps its last value,
        // and connected() relies on that. A transaction that has failed but not been rolled back
        // is not idle and still counts as open.
        if (live()) {
            m_inTransaction = PQtransactionStatus(m_conn) != PQTRANS_IDLE;
        }
        if (r == nullptr) {
            error = m_calls.reason(m_conn);
            return false;
        }
        const ExecStatusType status = PQresultStatus(r);
        const bool ok = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
        if (!ok) {
            error = PQresultErrorMessage(r);
            while (!error.empty() && (error.back() == '\n' || error.back() == ' ')) {
                error.pop_back();
            }
        } else if (rows != nullptr) {
            for (int row = 0; row < PQntuples(r); ++row) {
                SqlRow out;
                for (int c = 0; c < PQnfields(r); ++c) {
                    out.emplace_back(PQgetvalue(r, row, c));
                }
                rows->push_back(std::move(out));
            }
        }
        PQclear(r);
        return ok;
    }

    bool connect(std::string& error) {
        PQfinish(m_conn);
        // The URL's own connect_timeout and keepalives, if any, win over these.
        const char* keys[qztd::kPgBoundCount + 2];
        const char* values[qztd::kPgBoundCount + 2];
        for (int i = 0; i < qztd::kPgBoundCount; ++i) {
            keys[i] = qztd::kPgBoundKeys[i];
            values[i] = qztd::kPgBoundValues[i];
        }
        // libpq reads the keys in order and a later value replaces an earlier one. The last
        // argument of the call below has the URL expanded where "dbname" stands, so it must come
        // after the bounds.
        keys[qztd::kPgBoundCount] = "dbname";
        values[qztd::kPgBoundCount] = m_url.c_str();
        keys[qztd::kPgBoundCount + 1] = values[qztd::kPgBoundCount + 1] = nullptr;
        // A failed attempt also leaves an object, kept for its message and freed by the next
        // connect() or the destructor.
        m_conn = PQconnectdbParams(keys, values, 1);
        if (m_conn == nullptr || PQstatus(m_conn) != CONNECTION_OK) {
            error = std::string("cannot connect: ") +
                    (m_conn != nullptr ? PQerrorMessage(m_conn) : "out of memory");
            return false;
        }
        PQsetNoticeProcessor(
            m_conn, [](void*, const char*) {}, nullptr);
        return true;
    }

    // A connection lost (or cut after a call that took too long) is made
    // again before the next statement, but not inside a transaction: what
    // followed would run outside it, so every statement fails until the
    // transaction's COMMIT or ROLLBACK.
    bool connected(std::string& error) {
        if (live()) {
            return true;
        }
        if (m_inTransaction) {
            error = kLostInTransaction;
            return false;
        }
        if (!connect(error)) {
            error = "cannot reach the database: " + error;
            return false;
        }
        std::string ignored;
        // Sent directly, since script() would come back into connected().
        PGresult* r = m_calls.exec(m_conn, "SET TIME ZONE 'UTC'");
        finish(r, nullptr, ignored);
        return PQstatus(m_conn) == CONNECTION_OK;
    }

    std::string m_url;
    PGconn* m_conn = nullptr;
    bool m_inTransaction = false;  // as the server last said; kept when the connection is lost
    qztd::StoreHealthBook m_book;  // PgCalls reports into it; nobody reads it here
    // Must stay declared after m_book, which its constructor is given: members are built in order
    // of declaration.
    qztd::PgCalls m_calls;
};

}  // namespace

std::unique_ptr<SqlDb> makeSqlDb(const std::string& storeUrl, std::string& error) {
    if (storeUrl.rfind("sqlite://", 0) == 0 && storeUrl.size() > 9) {
        return std::make_unique<SqliteDb>(storeUrl.substr(9));  // as the record store reads it
    }
    if (storeUrl.rfind("postgresql://", 0) == 0 || storeUrl.rfind("postgres://", 0) == 0) {
        return std::make_unique<PostgresDb>(storeUrl);
    }
    error = "unsupported store url (sqlite:// or postgresql://)";
    return nullptr;
}

}  // namespace qztacc
