#include "sql.h"

#include <libpq-fe.h>
#include <sqlite3.h>

namespace qztacc {

namespace {

constexpr int kBusyMs = 5000;

class SqliteDb : public SqlDb {
public:
    explicit SqliteDb(std::string path) : m_path(std::move(path)) {}
    ~SqliteDb() override { sqlite3_close(m_db); }

    bool open(std::string& error) override {
        if (sqlite3_open_v2(m_path.c_str(), &m_db,
                            SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                            nullptr) != SQLITE_OK) {
            error = "cannot open " + m_path + ": " + sqlite3_errmsg(m_db);
            return false;
        }
        sqlite3_busy_timeout(m_db, kBusyMs);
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
            const int at = static_cast<int>(i + 1);
            if (auto n = std::get_if<int64_t>(&params[i])) {
                sqlite3_bind_int64(stmt, at, *n);
            } else if (auto t = std::get_if<std::string>(&params[i])) {
                sqlite3_bind_text(stmt, at, t->c_str(), static_cast<int>(t->size()),
                                  SQLITE_TRANSIENT);
            } else {
                sqlite3_bind_null(stmt, at);
            }
        }
        int rc = SQLITE_ROW;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            if (rows != nullptr) {
                SqlRow row;
                for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
                    const unsigned char* text = sqlite3_column_text(stmt, c);
                    row.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "");
                }
                rows->push_back(std::move(row));
            }
        }
        const bool ok = rc == SQLITE_DONE;
        if (!ok) {
            error = sqlite3_errmsg(m_db);
        }
        sqlite3_finalize(stmt);
        return ok;
    }

    bool script(const std::string& sql, std::string& error) override {
        char* message = nullptr;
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

class PostgresDb : public SqlDb {
public:
    explicit PostgresDb(std::string url) : m_url(std::move(url)) {}
    ~PostgresDb() override { PQfinish(m_conn); }

    bool open(std::string& error) override {
        const char* keys[] = {"connect_timeout", "dbname", nullptr};
        const char* values[] = {"3", m_url.c_str(), nullptr};
        m_conn = PQconnectdbParams(keys, values, 1);
        if (m_conn == nullptr || PQstatus(m_conn) != CONNECTION_OK) {
            error = std::string("cannot connect: ") +
                    (m_conn != nullptr ? PQerrorMessage(m_conn) : "out of memory");
            return false;
        }
        PQsetNoticeProcessor(
            m_conn, [](void*, const char*) {}, nullptr);
        return script("SET TIME ZONE 'UTC'", error);
    }

    bool run(const std::string& sql, const std::vector<SqlValue>& params, std::vector<SqlRow>* rows,
             std::string& error) override {
        if (!connected(error)) {
            return false;
        }
        // "?" becomes "$1", "$2", ... (the statements hold no "?" otherwise).
        std::string text;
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
                values.emplace_back();
            }
        }
        for (size_t i = 0; i < params.size(); ++i) {
            pointers.push_back(
                std::holds_alternative<std::nullptr_t>(params[i]) ? nullptr : values[i].c_str());
        }
        PGresult* r = PQexecParams(m_conn, text.c_str(), static_cast<int>(params.size()), nullptr,
                                   pointers.data(), nullptr, nullptr, 0);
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

    bool script(const std::string& sql, std::string& error) override {
        if (!connected(error)) {
            return false;
        }
        PGresult* r = PQexec(m_conn, sql.c_str());
        const ExecStatusType status = PQresultStatus(r);
        const bool ok = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
        if (!ok) {
            error = PQresultErrorMessage(r);
        }
        PQclear(r);
        return ok;
    }

    bool postgres() const override { return true; }

private:
    // A connection lost with the server is made again before the next
    // statement (never inside a transaction: that one has failed already).
    bool connected(std::string& error) {
        if (m_conn != nullptr && PQstatus(m_conn) == CONNECTION_OK) {
            return true;
        }
        if (m_conn != nullptr) {
            PQreset(m_conn);
        }
        if (m_conn == nullptr || PQstatus(m_conn) != CONNECTION_OK) {
            error = std::string("cannot reach the database: ") +
                    (m_conn != nullptr ? PQerrorMessage(m_conn) : "no connection");
            return false;
        }
        return true;
    }

    std::string m_url;
    PGconn* m_conn = nullptr;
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
