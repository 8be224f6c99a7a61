/*
 * Keeps users, tokens, sessions and the audit trail in SQLite or PostgreSQL through one SqlDb.
 * Public methods that reach the database take m_mutex and then call private helpers that do not
 * lock, so a helper must never call back into a public method. Account changes run inside
 * transaction() with insertAudit() as the last step, so a change and its audit row are committed
 * together or not at all. Reads go through selectOne() or selectAll(), which turn text rows into
 * structs by column position. open() must succeed first, as it creates the tables.
 */
#include "account_store.h"

#include "store.h"

namespace qztacc {

namespace {

// The first key of the accounts' advisory locks in PostgreSQL (the record
// store uses 0x515A); the second: 0 schema, 1 audit order.
constexpr int kLockClass = 0x515B;

// Runs at every open, hence IF NOT EXISTS throughout. A table that is there already is left as it
// is, so a column added here does not reach an existing database. AUTOINCREMENT keeps audit ids
// from being reused, and the two triggers make any UPDATE or DELETE on audit fail.
const char kSqliteSchema[] =
    "CREATE TABLE IF NOT EXISTS users ("
    " name TEXT PRIMARY KEY,"
    " role TEXT NOT NULL,"
    " password_hash TEXT NOT NULL,"
    " created TEXT NOT NULL,"
    " disabled INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS tokens ("
    " id TEXT PRIMARY KEY,"
    " user_name TEXT NOT NULL REFERENCES users(name),"
    " token_hash TEXT NOT NULL,"
    " created TEXT NOT NULL,"
    " expires INTEGER NOT NULL DEFAULT 0,"
    " revoked INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS sessions ("
    " id_hash TEXT PRIMARY KEY,"
    " user_name TEXT NOT NULL REFERENCES users(name),"
    " csrf TEXT NOT NULL,"
    " created_ms INTEGER NOT NULL,"
    " last_seen_ms INTEGER NOT NULL,"
    " client TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS audit ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " at TEXT NOT NULL,"
    " actor TEXT NOT NULL,"
    " via TEXT NOT NULL,"
    " action TEXT NOT NULL,"
    " target TEXT NOT NULL,"
    " parameters TEXT NOT NULL,"
    " result TEXT NOT NULL,"
    " client TEXT NOT NULL,"
    " actor_checked INTEGER NOT NULL DEFAULT 1);"
    "CREATE INDEX IF NOT EXISTS audit_actor ON audit(actor, id);"
    "CREATE TRIGGER IF NOT EXISTS audit_no_update BEFORE UPDATE ON audit"
    " BEGIN SELECT RAISE(ABORT, 'the audit trail is append-only'); END;"
    "CREATE TRIGGER IF NOT EXISTS audit_no_delete BEFORE DELETE ON audit"
    " BEGIN SELECT RAISE(ABORT, 'the audit trail is append-only'); END;";

// The same tables and columns as for SQLite; keep the two in step, since the queries below are
// shared. Times and expiry are BIGINT because INTEGER has only 32 bits in PostgreSQL. TRUNCATE
// does not fire row triggers, so it needs its own statement trigger. Both triggers are created
// under one check for the first one's name.
const char kPostgresSchema[] =
    "CREATE TABLE IF NOT EXISTS users ("
    " name TEXT PRIMARY KEY,"
    " role TEXT NOT NULL,"
    " password_hash TEXT NOT NULL,"
    " created TEXT NOT NULL,"
    " disabled INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS tokens ("
    " id TEXT PRIMARY KEY,"
    " user_name TEXT NOT NULL REFERENCES users(name),"
    " token_hash TEXT NOT NULL,"
    " created TEXT NOT NULL,"
    " expires BIGINT NOT NULL DEFAULT 0,"
    " revoked INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS sessions ("
    " id_hash TEXT PRIMARY KEY,"
    " user_name TEXT NOT NULL REFERENCES users(name),"
    " csrf TEXT NOT NULL,"
    " created_ms BIGINT NOT NULL,"
    " last_seen_ms BIGINT NOT NULL,"
    " client TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS audit ("
    " id BIGSERIAL PRIMARY KEY,"
    " at TEXT NOT NULL,"
    " actor TEXT NOT NULL,"
    " via TEXT NOT NULL,"
    " action TEXT NOT NULL,"
    " target TEXT NOT NULL,"
    " parameters TEXT NOT NULL,"
    " result TEXT NOT NULL,"
    " client TEXT NOT NULL,"
    " actor_checked INTEGER NOT NULL DEFAULT 1);"
    "CREATE INDEX IF NOT EXISTS audit_actor ON audit(actor, id);"
    "CREATE OR REPLACE FUNCTION qztd_audit_append_only() RETURNS trigger LANGUAGE plpgsql AS"
    " $$ BEGIN RAISE EXCEPTION 'the audit trail is append-only'; END $$;"
    "DO $$ BEGIN"
    " IF NOT EXISTS (SELECT 1 FROM pg_trigger WHERE tgname = 'audit_append_only') THEN"
    "  CREATE TRIGGER audit_append_only BEFORE UPDATE OR DELETE ON audit"
    "   FOR EACH ROW EXECUTE FUNCTION qztd_audit_append_only();"
    "  CREATE TRIGGER audit_no_truncate BEFORE TRUNCATE ON audit"
    "   FOR EACH STATEMENT EXECUTE FUNCTION qztd_audit_append_only();"
    " END IF; END $$;";

// Reads a column that arrives as text. Empty, non-numeric and out-of-range texts give 0 instead of
// an exception, so a caller cannot tell them from a stored 0.
int64_t number(const std::string& text) {
    try {
        return text.empty() ? 0 : std::stoll(text);
    } catch (const std::exception&) {
        return 0;
    }
}

User userOf(const SqlRow& r) {
    User u;
    u.name = r[0];
    u.role = r[1];
    u.passwordHash = r[2];
    u.created = r[3];
    // Flags are stored as 0 or 1 in integer columns, and any other non-zero number counts as set
    // too.
    u.disabled = number(r[4]) != 0;
    return u;
}

Token tokenOf(const SqlRow& r) {
    Token t;
    t.id = r[0];
    t.user = r[1];
    t.hash = r[2];
    t.created = r[3];
    t.expires = number(r[4]);
    t.revoked = number(r[5]) != 0;
    return t;
}

// Follows the column order of the SELECT in findSession(), where client comes before the two
// times, unlike in the table.
Session sessionOf(const SqlRow& r) {
    Session session;
    session.idHash = r[0];
    session.user = r[1];
    session.csrf = r[2];
    session.client = r[3];
    session.createdMs = number(r[4]);
    session.lastSeenMs = number(r[5]);
    return session;
}

// The order is a contract with userOf(), which reads by index: disabled is r[4] because it stands
// fifth here. The token columns below are tied to tokenOf() in the same way.
const char kUserColumns[] = "name, role, password_hash, created, disabled";
const char kTokenColumns[] = "id, user_name, token_hash, created, expires, revoked";

}  // namespace

// queryAudit() compares these times as text, which agrees with time order only while all of them
// share one fixed-width form.
std::string auditTime() {
    return qztd::utcNow();
}

// Completes a date or a shortened time to the full form with milliseconds and Z. "2024-05-01
// 12:30" gets its T, is 16 characters long, takes ":00.000" from `fill` and becomes
// "2024-05-01T12:30:00.000Z". On false, `out` is left alone.
bool normaliseTime(const std::string& text, std::string& out) {
    // The shape, digit by digit, of the longest form; shorter texts must stop
    // at a boundary and get the rest from `fill`.
    static const std::string shape = "dddd-dd-ddTdd:dd:dd.ddd";
    static const std::string fill = "0000-01-01T00:00:00.000";
    std::string t = text;
    // The Z is optional and put back at the end. A text with an offset such as +02:00 does not fit
    // the shape and is refused.
    if (!t.empty() && (t.back() == 'Z' || t.back() == 'z')) {
        t.pop_back();
    }
    if (t.size() > 10 && t[10] == ' ') {
        t[10] = 'T';
    }
    // The lengths end after the day, minute, second and millisecond. The upper bound also keeps
    // shape[i] and fill.substr() below within their strings.
    if (t.size() > shape.size() ||
        (t.size() != 10 && t.size() != 16 && t.size() != 19 && t.size() != 23)) {
        return false;
    }
    // Compares digits and separators only; whether the month or hour exists is not looked at.
    for (size_t i = 0; i < t.size(); ++i) {
        if (shape[i] == 'd' ? (t[i] < '0' || t[i] > '9') : t[i] != shape[i]) {
            return false;
        }
    }
    out = t + fill.substr(t.size()) + "Z";
    return true;
}

// The store owns the database object from here on; connecting waits for open().
AccountStore::AccountStore(std::unique_ptr<SqlDb> db) : m_db(std::move(db)) {}

// Takes no lock, so the caller must hold m_mutex. `rows` may be null when the statement's result
// is not needed.
bool AccountStore::run(const std::string& sql, const std::vector<SqlValue>& params,
                       std::vector<SqlRow>* rows, std::string& error) {
    return m_db->run(sql, params, rows, error);
}

bool AccountStore::open(std::string& error) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_db->open(error)) {
        return false;
    }
    if (!m_db->postgres()) {
        return m_db->script(kSqliteSchema, error);
    }
    // Two processes starting at once must not both create the tables.
    return transaction(
        [&](std::string& e) {
            // The lock lasts until the transaction ends. A second process waits here, then finds
            // the tables in place and creates nothing.
            return m_db->script(
                       "SELECT pg_advisory_xact_lock(" + std::to_string(kLockClass) + ", 0)", e) &&
                   m_db->script(kPostgresSchema, e);
        },
        error);
}

// Runs `body` between BEGIN and COMMIT and rolls back when it returns false, so a body gives up
// simply by setting the error and returning false. The caller holds m_mutex, which keeps other
// threads' statements out of the open transaction. BEGIN IMMEDIATE takes SQLite's write lock at
// the start, so a body that reads before it writes need not upgrade its lock halfway.
bool AccountStore::transaction(const std::function<bool(std::string&)>& body, std::string& error) {
    if (!m_db->script(m_db->postgres() ? "BEGIN" : "BEGIN IMMEDIATE", error)) {
        return false;
    }
    if (!body(error)) {
        // A separate string, so that a failing ROLLBACK cannot replace the error that explains the
        // failure.
        std::string ignored;
        m_db->script("ROLLBACK", ignored);
        return false;
    }
    // A COMMIT that fails can leave the transaction open, for example when SQLite is busy; without
    // the rollback the next BEGIN would fail.
    if (!m_db->script("COMMIT", error)) {
        std::string ignored;
        m_db->script("ROLLBACK", ignored);
        return false;
    }
    return true;
}

// Call it inside transaction(): the PostgreSQL lock is freed at the end of the transaction, so
// outside one it would not last until the insert. Fills in row.at and row.id, which is why callers
// pass a row they may change.
bool AccountStore::insertAudit(AuditRow& row, std::string& error) {
    // In PostgreSQL the audit rows of all writers take one lock, so that ids
    // increase in commit order and paging by id never skips a row.
    if (m_db->postgres() &&
        !m_db->script("SELECT pg_advisory_xact_lock(" + std::to_string(kLockClass) + ", 1)",
                      error)) {
        return false;
    }
    // Replaces whatever time the caller set. Taken after the lock, so waiting for another writer
    // does not leave an older time on a later id.
    row.at = auditTime();
    std::vector<SqlRow> rows;
    if (!run("INSERT INTO audit (at, actor, via, action, target, parameters, result, client,"
             " actor_checked) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) RETURNING id",
             {row.at, row.actor, row.via, row.action, row.target,
              row.parameters.empty() ? std::string("{}") : row.parameters, row.result, row.client,
              int64_t{row.actorChecked ? 1 : 0}},
             &rows, error)) {
        return false;
    }
    // The id comes from RETURNING in the insert itself, so no second query is needed.
    row.id = rows.empty() ? 0 : number(rows[0][0]);
    return true;
}

// Disabled users and revoked tokens count as well, since their rows remain. On failure `any` keeps
// its old value.
bool AccountStore::accountsExist(bool& any, std::string& error) {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<SqlRow> rows;
    if (!run("SELECT (SELECT COUNT(*) FROM users) + (SELECT COUNT(*) FROM tokens)", {}, &rows,
             error)) {
        return false;
    }
    any = !rows.empty() && number(rows[0][0]) > 0;
    return true;
}

// `audit` is a copy because insertAudit() writes the time and id into it; the caller does not get
// them back.
bool AccountStore::addUser(const User& user, AuditRow audit, std::string& error) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return transaction(
        [&](std::string& e) {
            std::vector<SqlRow> rows;
            // Looked up first to give a readable message. The primary key still refuses the insert
            // if another process adds the same name in between.
            if (!run("SELECT name FROM users WHERE name = ?", {user.name}, &rows, e)) {
                return false;
            }
            if (!rows.empty()) {
                e = "a user named " + user.name + " exists already";
                return false;
            }
            return run("INSERT INTO users (name, role, password_hash, created, disabled)"
                       " VALUES (?, ?, ?, ?, ?)",
                       {user.name, user.role, user.passwordHash, user.created,
                        int64_t{user.disabled ? 1 : 0}},
                       nullptr, e) &&
                   insertAudit(audit, e);
        },
        error);
}

// Replaces `out` with the converted rows, in the order of the query. `sql` must name its columns
// in the order `convert` reads them.
template <typename T>
bool AccountStore::selectAll(const std::string& sql, const std::vector<SqlValue>& params,
                             T (*convert)(const SqlRow&), std::vector<T>& out, std::string& error) {
    std::vector<SqlRow> rows;
    if (!run(sql, params, &rows, error)) {
        return false;
    }
    // Cleared only after the query has succeeded, so a failure leaves the caller's list as it was.
    out.clear();
    for (const auto& r : rows) {
        out.push_back(convert(r));
    }
    return true;
}

// No matching row is a success with `found` false and `out` unchanged; false is returned only when
// the query fails. Callers must therefore check both.
template <typename T>
bool AccountStore::selectOne(const std::string& sql, const std::vector<SqlValue>& params,
                             T (*convert)(const SqlRow&), T& out, bool& found, std::string& error) {
    std::vector<SqlRow> rows;
    if (!run(sql, params, &rows, error)) {
        return false;
    }
    found = !rows.empty();
    if (found) {
        out = convert(rows[0]);
    }
    return true;
}

// `sql` must end in RETURNING, because the returned row is the only sign that a user matched. A
// missing user gives false, unlike in selectOne(), so that the surrounding transaction is rolled
// back and no audit row is written.
bool AccountStore::updateUser(const std::string& sql, const std::vector<SqlValue>& params,
                              const std::string& name, bool& found, std::string& error) {
    std::vector<SqlRow> rows;
    if (!run(sql, params, &rows, error)) {
        return false;
    }
    found = !rows.empty();
    if (!found) {
        error = "no user named " + name;
    }
    return found;
}

bool AccountStore::findUser(const std::string& name, User& out, bool& found, std::string& error) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return selectOne(std::string("SELECT ") + kUserColumns + " FROM users WHERE name = ?", {name},
                     userOf, out, found, error);
}

bool AccountStore::listUsers(std::vector<User>& out, std::string& error) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return selectAll(std::string("SELECT ") + kUserColumns + " FROM users ORDER BY name", {},
                     userOf, out, error);
}

// Ends the user's sessions along with the change, so a login made with the old password does not
// outlive it. Tokens are not touched.
bool AccountStore::setPassword(const std::string& name, const std::string& hash, AuditRow audit,
                               bool& found, std::string& error) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Set before the transaction, since BEGIN can fail before updateUser() is reached. If `found`
    // is true and the method still returns false, the user exists but a later step failed and
    // everything was undone.
    found = false;
    return transaction(
        [&](std::string& e) {
            return updateUser("UPDATE users SET password_hash = ? WHERE name = ? RETURNING name",
                              {hash, name}, name, found, e) &&
                   run("DELETE FROM sessions WHERE user_name = ?", {name}, nullptr, e) &&
                   insertAudit(audit, e);
        },
        error);
}

// Disabling also deletes the user's sessions and revokes the tokens. Enabling only clears the
// flag: revoked tokens stay revoked and new ones have to be added.
bool AccountStore::setDisabled(const std::string& name, bool disabled, AuditRow audit, bool& found,
                               std::string& error) {
    std::lock_guard<std::mutex> lock(m_mutex);
    found = false;
    return transaction(
        [&](std::string& e) {
            if (!updateUser("UPDATE users SET disabled = ? WHERE name = ? RETURNING name",
                            {int64_t{disabled ? 1 : 0}, name}, name, found, e)) {
                return false;
            }
            if (disabled &&
                (!run("DELETE FROM sessions WHERE user_name = ?", {name}, nullptr, e) ||
                 !run("UPDATE tokens SET revoked = 1 WHERE user_name = ?", {name}, nullptr, e))) {
                return false;
            }
            return insertAudit(audit, e);
        },
        error);
}

// A new token is stored as not revoked, whatever token.revoked says.
bool AccountStore::addToken(const Token& token, AuditRow audit, std::string& error) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return transaction(
        [&](std::string& e) {
            return run("INSERT INTO tokens (id, user_name, token_hash, created, expires, revoked)"
                       " VALUES (?, ?, ?, ?, ?, 0)",
                       {token.id, token.user, token.hash, token.created, token.expires}, nullptr,
                       e) &&
                   insertAudit(audit, e);
        },
        error);
}

// Revoked and expired tokens are found too; the caller has to look at `revoked` and `expires`.
bool AccountStore::findToken(const std::string& id, Token& out, bool& found, std::string& error) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return selectOne(std::string("SELECT ") + kTokenColumns + " FROM tokens WHERE id = ?", {id},
                     tokenOf, out, found, error);
}

// Leaves out revoked tokens but not expired ones. The id settles the order of tokens created at
// the same time.
bool AccountStore::listTokens(const std::string& user, std::vector<Token>& out,
                              std::string& error) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return selectAll(std::string("SELECT ") + kTokenColumns +
                         " FROM tokens WHERE user_name = ? AND revoked = 0 ORDER BY created, id",
                     {user}, tokenOf, out, error);
}

bool AccountStore::revokeToken(const std::string& user, const std::string& id, AuditRow audit,
                               bool& found, std::string& error) {
    std::lock_guard<std::mutex> lock(m_mutex);
    found = false;
    return transaction(
        [&](std::string& e) {
            std::vector<SqlRow> rows;
            // Id, owner and state are tested in the same statement that revokes, so one user's
            // name cannot revoke another's token. A second call matches nothing, sets `found` to
            // false and adds no audit row.
            if (!run("UPDATE tokens SET revoked = 1 WHERE id = ? AND user_name = ? AND revoked = 0"
                     " RETURNING id",
                     {id, user}, &rows, e)) {
                return false;
            }
            found = !rows.empty();
            if (!found) {
                e = "no token " + id + " of " + user + " (or revoked already)";
                return false;
            }
            return insertAudit(audit, e);
        },
        error);
}

// Stores the session and its audit row together: if the audit row cannot be written, there is no
// session either.
bool AccountStore::addSession(const Session& s, AuditRow audit, std::string& error) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return transaction(
        [&](std::string& e) {
            return run("INSERT INTO sessions (id_hash, user_name, csrf, created_ms, last_seen_ms, "
                       "client)"
                       " VALUES (?, ?, ?, ?, ?, ?)",
                       {s.idHash, s.user, s.csrf, s.createdMs, s.lastSeenMs, s.client}, nullptr,
                       e) &&
                   insertAudit(audit, e);
        },
        error);
}

// Age is not checked here; the caller gets createdMs and lastSeenMs to judge by.
bool AccountStore::findSession(const std::string& idHash, Session& out, bool& found,
                               std::string& error) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return selectOne(std::string("SELECT id_hash, user_name, csrf, client, created_ms, "
                                 "last_seen_ms FROM sessions WHERE id_hash = ?"),
                     {idHash}, sessionOf, out, found, error);
}

// One statement without an audit row, so it needs no explicit transaction. An unknown id changes
// nothing and still returns true.
bool AccountStore::touchSession(const std::string& idHash, int64_t lastSeen, std::string& error) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return run("UPDATE sessions SET last_seen_ms = ? WHERE id_hash = ?", {lastSeen, idHash},
               nullptr, error);
}

// Either limit is enough to remove a session: one seen a moment ago still goes if it was created
// too early. The bounds themselves are kept, so with lastSeenBeforeMs 1000 a session last seen at
// 999 goes and one at 1000 stays on that count.
bool AccountStore::purgeSessions(int64_t lastSeenBeforeMs, int64_t createdBeforeMs,
                                 std::string& error) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return run("DELETE FROM sessions WHERE last_seen_ms < ? OR created_ms < ?",
               {lastSeenBeforeMs, createdBeforeMs}, nullptr, error);
}

// Ending a session that is already gone succeeds, and the audit row is still written if one was
// passed. A null `audit` ends it without a trace in the trail.
bool AccountStore::endSession(const std::string& idHash, const AuditRow* audit,
                              std::string& error) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return transaction(
        [&](std::string& e) {
            if (!run("DELETE FROM sessions WHERE id_hash = ?", {idHash}, nullptr, e)) {
                return false;
            }
            if (audit == nullptr) {
                return true;
            }
            // Copied because the caller's row is const and insertAudit() fills in the time and id.
            AuditRow row = *audit;
            return insertAudit(row, e);
        },
        error);
}

// For events with no account change to go with them. The caller's row receives its time and id,
// which count only if this returns true.
bool AccountStore::appendAudit(AuditRow& row, std::string& error) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return transaction([&](std::string& e) { return insertAudit(row, e); }, error);
}

// Returns rows by ascending id after q.after. To page, pass the last id received: with a limit of
// 50 and ids 1 to 50 returned, the next call uses after = 50.
bool AccountStore::queryAudit(const AuditQuery& q, std::vector<AuditRow>& out, std::string& error) {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::string sql =
        "SELECT id, at, actor, via, action, target, parameters, result, client, actor_checked"
        " FROM audit WHERE id > ?";
    std::vector<SqlValue> params = {q.after};
    // Adds clause and value together, so the placeholders and `params` stay in the same order. An
    // empty value means no filter. Only fixed clauses enter the SQL text; the values are bound.
    auto filter = [&](const std::string& value, const char* clause) {
        if (!value.empty()) {
            sql += clause;
            params.emplace_back(value);
        }
    };
    filter(q.actor, " AND actor = ?");
    filter(q.action, " AND action = ?");
    filter(q.target, " AND target = ?");
    // The start is included and the end is not, so adjoining ranges share no row. Both are
    // compared as text and need the form normaliseTime() produces.
    filter(q.from, " AND at >= ?");
    filter(q.to, " AND at < ?");
    sql += " ORDER BY id LIMIT ?";
    // Has to be added last, because the LIMIT placeholder is the last in the statement.
    params.emplace_back(int64_t{q.limit});
    std::vector<SqlRow> rows;
    if (!run(sql, params, &rows, error)) {
        return false;
    }
    out.clear();
    for (const auto& r : rows) {
        AuditRow a;
        // The indexes follow the SELECT list above; a column added there in the middle shifts
        // every one after it.
        a.id = number(r[0]);
        a.at = r[1];
        a.actor = r[2];
        a.via = r[3];
        a.action = r[4];
        a.target = r[5];
        a.parameters = r[6];
        a.result = r[7];
        a.client = r[8];
        a.actorChecked = number(r[9]) != 0;
        out.push_back(std::move(a));
    }
    return true;
}

}  // namespace qztacc
