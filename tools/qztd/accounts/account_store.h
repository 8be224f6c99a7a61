// The accounts tables in qztd's store, the same in SQLite and PostgreSQL:
//   users(name, role, password_hash, created, disabled)
//   tokens(id, user_name, token_hash, created, expires, revoked)
//   sessions(id_hash, user_name, csrf, created_ms, last_seen_ms, client)
//   audit(id, at, actor, via, action, target, parameters, result, client,
//         actor_checked)
// Passwords are kept as argon2id hashes, tokens and session ids as digests
// (secrets.h).  The audit table is append-only: triggers refuse every UPDATE
// and DELETE of it, and every change of a user, token or session writes its
// audit row in the same transaction as the change.
//
// Thread-safety: every call may come from any thread; calls are serialised.
// No call throws; failures come back as false with a reason.
#ifndef QZT_TOOLS_QZTD_ACCOUNTS_ACCOUNT_STORE_H
#define QZT_TOOLS_QZTD_ACCOUNTS_ACCOUNT_STORE_H

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sql.h"

namespace qztacc {

struct User {
    std::string name;
    std::string role;  // "viewer", "operator" or "admin"
    std::string passwordHash;
    std::string created;  // UTC, ISO 8601
    bool disabled = false;
};

struct Token {
    std::string id;  // shown to people (list, revoke); not a secret
    std::string user;
    std::string hash;  // digest of the whole token
    std::string created;
    int64_t expires = 0;  // Unix seconds; 0: never
    bool revoked = false;
};

struct Session {
    std::string idHash;  // digest of the cookie's value
    std::string user;
    std::string csrf;
    std::string client;
    int64_t createdMs = 0;  // Unix time in milliseconds
    int64_t lastSeenMs = 0;
};

struct AuditRow {
    int64_t id = 0;
    std::string at;  // UTC, ISO 8601 with milliseconds
    std::string actor;
    std::string via;
    std::string action;
    std::string target;
    std::string parameters;  // a JSON object, secrets removed
    std::string result;
    std::string client;
    bool actorChecked = true;
};

// Filters of the audit listing; empty ones match everything.  `from` is
// inclusive and `to` exclusive, both as full UTC times (normalised).
struct AuditQuery {
    std::string actor;
    std::string action;
    std::string target;
    std::string from;
    std::string to;
    int64_t after = 0;
    int limit = 100;
};

class AccountStore {
public:
    explicit AccountStore(std::unique_ptr<SqlDb> db);

    // Connects and creates the tables when missing.
    bool open(std::string& error);
    // The process is stopping: a call waiting on the server ends soon.
    void abandon() { m_db->abandon(); }

    // True when any user or any token exists (disabled and revoked count).
    bool accountsExist(bool& any, std::string& error);

    bool addUser(const User& user, AuditRow audit, std::string& error);
    bool findUser(const std::string& name, User& out, bool& found, std::string& error);
    bool listUsers(std::vector<User>& out, std::string& error);
    // A new password ends the user's sessions.
    bool setPassword(const std::string& name, const std::string& hash, AuditRow audit, bool& found,
                     std::string& error);
    // Disabling ends the user's sessions and revokes every token of the user.
    bool setDisabled(const std::string& name, bool disabled, AuditRow audit, bool& found,
                     std::string& error);

    bool addToken(const Token& token, AuditRow audit, std::string& error);
    bool findToken(const std::string& id, Token& out, bool& found, std::string& error);
    // The user's tokens that are not revoked (expired ones included).
    bool listTokens(const std::string& user, std::vector<Token>& out, std::string& error);
    bool revokeToken(const std::string& user, const std::string& id, AuditRow audit, bool& found,
                     std::string& error);

    bool addSession(const Session& session, AuditRow audit, std::string& error);
    bool findSession(const std::string& idHash, Session& out, bool& found, std::string& error);
    bool touchSession(const std::string& idHash, int64_t lastSeenMs, std::string& error);
    // Removes the sessions unused since `lastSeenBeforeMs` or begun before
    // `createdBeforeMs` (ended already; only their rows were left).
    bool purgeSessions(int64_t lastSeenBeforeMs, int64_t createdBeforeMs, std::string& error);
    // Ends one session (sign-out), with its audit row when one is given.
    bool endSession(const std::string& idHash, const AuditRow* audit, std::string& error);

    // Appends one row; `row.id` and `row.at` are set.
    bool appendAudit(AuditRow& row, std::string& error);
    bool queryAudit(const AuditQuery& query, std::vector<AuditRow>& out, std::string& error);

private:
    bool transaction(const std::function<bool(std::string&)>& body, std::string& error);
    bool insertAudit(AuditRow& row, std::string& error);
    bool run(const std::string& sql, const std::vector<SqlValue>& params, std::vector<SqlRow>* rows,
             std::string& error);
    // The rows of `sql`, each made into a T by `convert`.
    template <typename T>
    bool selectAll(const std::string& sql, const std::vector<SqlValue>& params,
                   T (*convert)(const SqlRow&), std::vector<T>& out, std::string& error);
    // Its first row, when there is one (`found`).
    template <typename T>
    bool selectOne(const std::string& sql, const std::vector<SqlValue>& params,
                   T (*convert)(const SqlRow&), T& out, bool& found, std::string& error);
    // An UPDATE of the user `name` that returns its name; false with "no user
    // named ..." when there is none (inside a transaction).
    bool updateUser(const std::string& sql, const std::vector<SqlValue>& params,
                    const std::string& name, bool& found, std::string& error);

    std::unique_ptr<SqlDb> m_db;
    std::mutex m_mutex;
};

// UTC now as "YYYY-MM-DDThh:mm:ss.mmmZ".
std::string auditTime();
// "2027-01-02", "2027-01-02T07:00", "2027-01-02T07:00:00Z" and the like as
// the full form above; false for anything else.
bool normaliseTime(const std::string& text, std::string& out);

}  // namespace qztacc

#endif  // QZT_TOOLS_QZTD_ACCOUNTS_ACCOUNT_STORE_H
