/*
 * Decides who a request comes from and carries out account changes, each with a row for the audit
 * trail. A token or session cookie is checked for its form first, then looked up by id or digest,
 * then tied to a user who must exist, be enabled and have a role that parses. Sign-in passes the
 * throttle before it touches the store or a hash, and creates the session that later cookie checks
 * find. Whether any account exists is kept in an atomic flag that a background thread can fill, so
 * that question need not wait on the store.
 */
#include "accounts.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <thread>

#include "auth.h"
#include "secrets.h"

namespace qztacc {

namespace {

constexpr size_t kTokenIdBytes = 8;  // 16 hex digits
constexpr size_t kSecretBytes = 32;  // 256 bits: tokens, session ids, CSRF tokens
// The delay after a failed sign-in is this step times the failures, counted up to
// kSlowdownMaxSteps: 150 ms after one, 450 ms after three, 750 ms from five on.
constexpr auto kSlowdownStep = std::chrono::milliseconds(150);
constexpr int kSlowdownMaxSteps = 5;
const char kTokenPrefix[] = "qztd_";
const char kWrongCredentials[] = "wrong user name or password";

// Token expiry is kept in seconds, session times in milliseconds (nowMillis); the two must not be
// mixed in one comparison.
int64_t nowSeconds() {
    return static_cast<int64_t>(std::time(nullptr));
}

int64_t nowMillis() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Lower case only, so an upper-case spelling of an id is refused; empty text is not hex either.
bool isHex(const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// "qztd_<id>_<secret>": the id, or "" when the token has another form.
std::string tokenId(const std::string& token) {
    // sizeof counts the closing NUL, hence the minus one. A whole token has 5 + 16 + 1 + 64 = 86
    // characters; the size is tested first, so the compare and the index after it stay in range.
    const size_t prefix = sizeof kTokenPrefix - 1;
    if (token.size() != prefix + kTokenIdBytes * 2 + 1 + kSecretBytes * 2 ||
        token.compare(0, prefix, kTokenPrefix) != 0 || token[prefix + kTokenIdBytes * 2] != '_') {
        return "";
    }
    const std::string id = token.substr(prefix, kTokenIdBytes * 2);
    return isHex(id) && isHex(token.substr(prefix + kTokenIdBytes * 2 + 1)) ? id : "";
}

// Matches a word anywhere in the name and in any case: "newPassword" and "X-CSRF-Token" both
// count, and so does a harmless name such as "token_count".
bool secretName(const std::string& name) {
    std::string lower = name;
    for (auto& c : lower) {
        // The cast matters: std::tolower on a negative char is undefined, and bytes above 127 can
        // be negative.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    for (const char* word : {"password", "token", "secret", "csrf", "cookie"}) {
        if (lower.find(word) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Texts from outside (a name tried at sign-in, an MQTT actor) go into the
// trail cut to a sane length.
std::string clip(const std::string& text, size_t most = 128) {
    return text.size() <= most ? text : text.substr(0, most);
}

}  // namespace

bool validUserName(const std::string& name) {
    if (name.empty() || name.size() > 64 || name == "service" || name == "anonymous") {
        return false;
    }
    return std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-' ||
               c == '@';
    });
}

// Counts bytes, not characters, so a letter outside ASCII counts for more than one. `reason` is
// written only on failure.
bool validPassword(const std::string& password, std::string& reason) {
    if (password.size() < 8) {
        reason = "the password must have at least 8 characters";
        return false;
    }
    if (password.size() > 1024) {
        reason = "the password must have at most 1024 characters";
        return false;
    }
    return true;
}

// Works on a copy and calls itself for each nested value. A member with a secret name loses its
// whole value, be it text, array or object. Array items have no name of their own, so {"args":
// ["x"]} keeps "x" while {"tokens": ["x"]} becomes {"tokens": "(removed)"}.
nlohmann::json withoutSecrets(const nlohmann::json& parameters) {
    if (parameters.is_object()) {
        nlohmann::json out = nlohmann::json::object();
        for (auto it = parameters.begin(); it != parameters.end(); ++it) {
            out[it.key()] =
                secretName(it.key()) ? nlohmann::json("(removed)") : withoutSecrets(it.value());
        }
        return out;
    }
    if (parameters.is_array()) {
        nlohmann::json out = nlohmann::json::array();
        for (const auto& item : parameters) {
            out.push_back(withoutSecrets(item));
        }
        return out;
    }
    return parameters;
}

Accounts::Accounts(std::unique_ptr<AccountStore> store, AccountSettings settings, LogLine log)
    : m_store(std::move(store)), m_settings(settings), m_log(std::move(log)) {
    // Made with the same cost as real passwords, so that checking against it in signIn takes about
    // as long. It hashes a random text that is kept nowhere.
    m_dummyHash = hashPassword(randomHex(16), m_settings.cost);
}

void Accounts::log(const std::string& level, const std::string& line) const {
    if (m_log) {
        m_log(level, line);
    }
}

// Builds the row that every audited action here hands to the store. Secrets are removed at this
// one place, so callers may pass their parameters as they are. `id` and `at` are left for the
// store to fill.
AuditRow Accounts::row(const Changer& by, const std::string& action, const std::string& target,
                       const nlohmann::json& parameters, const std::string& result) const {
    AuditRow r;
    r.actor = clip(by.actor);
    r.via = by.via;
    r.action = action;
    r.target = clip(target);
    // Callers that pass {} give a null value, which is turned into an object so that the column
    // holds "{}" and not "null". The replace handler swaps invalid UTF-8 for a substitute
    // character; with the default one dump would throw on such text.
    r.parameters = withoutSecrets(parameters.is_null() ? nlohmann::json::object() : parameters)
                       .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    r.result = result;
    r.client = by.client;
    return r;
}

Accounts::~Accounts() {
    {
        // The flag is set under the mutex so that the watcher cannot miss it between testing it
        // and starting to wait.
        std::lock_guard<std::mutex> lock(m_watchMutex);
        m_stopWatching = true;
    }
    m_watchWake.notify_all();
    // Comes after the flag and before the join: the watcher may be inside a store call, and the
    // join would last as long as that call does. The thread uses `this`, so it must have ended
    // before the members go.
    m_store->abandon();
    if (m_watcher.joinable()) {
        m_watcher.join();
    }
}

// Call it once at most: assigning to m_watcher while it still holds a joinable thread ends the
// process.
void Accounts::watchForAccounts() {
    auto ask = [this] {
        bool any = false;
        std::string error;
        // A failed call changes nothing, so the flag only goes from false to true.
        if (m_store->accountsExist(any, error) && any) {
            m_accountsSeen = true;
        }
    };
    // The first question is asked before m_watching is set. From then on accountsExist() answers
    // from the flag alone, so it must not switch over before the store was asked once.
    ask();
    m_watching = true;
    if (m_accountsSeen) {
        return;
    }
    m_watcher = std::thread([this, ask] {
        std::unique_lock<std::mutex> lock(m_watchMutex);
        while (!m_stopWatching && !m_accountsSeen) {
            m_watchWake.wait_for(lock, std::chrono::seconds(1));
            if (!m_stopWatching) {
                // The store call runs without the mutex; otherwise the destructor would wait for
                // it before it could set the flag and abandon the call. The loop tests both flags
                // again once the lock is back.
                lock.unlock();
                ask();
                lock.lock();
            }
        }
    });
}

// Without the watcher, as long as no account has been seen, each call asks the store; afterwards,
// or with the watcher running, it only reads the flag.
bool Accounts::accountsExist() {
    // Users and tokens are never deleted: once one exists the answer stays.
    // While the store fails the last answer holds (an open loopback API
    // stays open; a guarded one never opens).
    if (m_accountsSeen || m_watching) {
        return m_accountsSeen;
    }
    bool any = false;
    std::string error;
    if (m_store->accountsExist(any, error) && any) {
        m_accountsSeen = true;
    }
    return m_accountsSeen;
}

// Finds the row by the id inside the token, then compares the digest of the whole token, so
// knowing an id is not enough. A store failure counts as a refusal, and `who` is written only on
// success.
bool Accounts::checkToken(const std::string& token, qztgw::Requester& who) {
    const std::string id = tokenId(token);
    if (id.empty()) {
        return false;
    }
    Token t;
    User u;
    bool found = false;
    std::string error;
    if (!m_store->findToken(id, t, found, error) || !found || t.revoked ||
        (t.expires != 0 && t.expires <= nowSeconds()) ||
        !qztgw::sameSecret(digestHex(token), t.hash)) {
        return false;
    }
    qztgw::Role role = qztgw::Role::Public;
    // The user is read on every check, so a changed role or a disabled user takes effect at the
    // next request and not only for new tokens.
    if (!m_store->findUser(t.user, u, found, error) || !found || u.disabled ||
        !qztgw::parseRole(u.role, role)) {
        return false;
    }
    who.actor = u.name;
    who.role = role;
    return true;
}

bool Accounts::checkSession(const std::string& cookie, qztgw::Requester& who) {
    if (cookie.size() != kSecretBytes * 2 || !isHex(cookie)) {
        return false;
    }
    const std::string idHash = digestHex(cookie);
    Session s;
    User u;
    bool found = false;
    std::string error;
    if (!m_store->findSession(idHash, s, found, error) || !found) {
        return false;
    }
    const int64_t now = nowMillis();
    const int64_t idleMs = m_settings.sessionIdleSeconds * 1000;
    // Two limits apply: the time since the last use, which activity renews, and the time since
    // sign-in, which nothing renews. An expired session is removed without an audit row, hence the
    // nullptr.
    if (now - s.lastSeenMs >= idleMs ||
        now - s.createdMs >= m_settings.sessionLifetimeSeconds * 1000) {
        m_store->endSession(idHash, nullptr, error);
        return false;
    }
    qztgw::Role role = qztgw::Role::Public;
    if (!m_store->findUser(s.user, u, found, error) || !found || u.disabled ||
        !qztgw::parseRole(u.role, role)) {
        return false;
    }
    // The idle time starts again; written at most every tenth of the idle
    // limit (and every second at most), not on every request.
    if (now - s.lastSeenMs >= std::min<int64_t>(1000, idleMs / 10)) {
        m_store->touchSession(idHash, now, error);
    }
    who.actor = u.name;
    who.role = role;
    who.csrf = s.csrf;
    return true;
}

bool Accounts::appendAudit(const qztgw::AuditEntry& entry, std::string& error) {
    AuditRow r =
        row({entry.actor, entry.via, entry.client}, entry.action, entry.target,
            entry.parameters.is_null() ? nlohmann::json::object() : entry.parameters, entry.result);
    // row() leaves the default of true, so the entry's own value must be copied over it.
    r.actorChecked = entry.actorChecked;
    if (!m_store->appendAudit(r, error)) {
        log("error", "accounts: cannot write the audit row of " + entry.action + " on " +
                         entry.target + ": " + error);
        return false;
    }
    return true;
}

SignInResult Accounts::signIn(const std::string& name, const std::string& password,
                              const std::string& client) {
    SignInResult out;
    const auto now = SignInThrottle::Clock::now();
    // Failures are counted per name and per client address. The prefixes keep the two kinds of key
    // apart, should a name look like an address.
    const std::string userKey = "user:" + name;
    const std::string addressKey = "address:" + client;
    const Changer by{name.empty() ? "anonymous" : name, "dashboard", client};
    std::string error;

    // The longer of both waits counts. A refusal here comes before the user lookup and the
    // password hash, so it costs neither.
    const int wait =
        std::max(m_throttle.retryAfter(userKey, now), m_throttle.retryAfter(addressKey, now));
    if (wait > 0) {
        AuditRow r = row(by, "session.signin", name, nlohmann::json::object(),
                         "refused: too many failed sign-ins");
        m_store->appendAudit(r, error);
        log("warn", "accounts: sign-in of \"" + clip(name, 64) + "\" from " + client +
                        " refused: too many failed sign-ins");
        out.status = 429;
        out.reason = "too many failed sign-ins; try again later";
        out.retryAfterSeconds = wait;
        return out;
    }

    User u;
    bool found = false;
    // A malformed name skips the store and leaves `error` empty, so it ends as an ordinary 401
    // below, while a failed lookup sets `error` and ends as 503.
    if (!validUserName(name) || !m_store->findUser(name, u, found, error)) {
        found = false;
    }
    // An unknown name costs one hash check too, so the time taken does not
    // tell which names exist.
    const bool passwordOk = verifyPassword(found ? u.passwordHash : m_dummyHash, password);
    qztgw::Role role = qztgw::Role::Public;
    const bool roleOk = found && qztgw::parseRole(u.role, role);
    // Tested before the failure is counted, so that an outage of the store does not lock out users
    // or addresses.
    if (!error.empty() && !found) {
        out.status = 503;
        out.reason = "the store fails: " + error;
        return out;
    }
    if (!found || !passwordOk || u.disabled || !roleOk) {
        const int failures =
            std::max(m_throttle.failed(userKey, now), m_throttle.failed(addressKey, now));
        // The true cause goes to the audit row and the log only; the caller gets one text for all
        // of them.
        const std::string why = !found        ? "no such user"
                                : !passwordOk ? "wrong password"
                                : u.disabled  ? "the user is disabled"
                                              : "the user has no valid role";
        AuditRow r = row(by, "session.signin", name, nlohmann::json::object(), "failed: " + why);
        m_store->appendAudit(r, error);
        log("warn", "accounts: failed sign-in of \"" + clip(name, 64) + "\" from " + client + " (" +
                        why + ")");
        // Sleeps in the calling thread, which is held up to 750 ms.
        std::this_thread::sleep_for(kSlowdownStep * std::min(failures, kSlowdownMaxSteps));
        out.status = 401;
        out.reason = kWrongCredentials;  // the same whatever the cause
        return out;
    }

    // Only the user's count is cleared. The address keeps its failures, so signing in to one
    // account does not wipe out failed tries on others from the same address.
    m_throttle.succeeded(userKey);
    Session s;
    // The cookie itself goes only to the client; the store gets its digest, which checkSession
    // computes again to find the row. The CSRF token is stored as it is, because checkSession has
    // to hand it back.
    out.cookie = randomHex(kSecretBytes);
    s.idHash = digestHex(out.cookie);
    s.user = u.name;
    s.csrf = randomHex(kSecretBytes);
    s.client = client;
    s.createdMs = nowMillis();
    s.lastSeenMs = s.createdMs;
    m_store->purgeSessions(s.createdMs - m_settings.sessionIdleSeconds * 1000,
                           s.createdMs - m_settings.sessionLifetimeSeconds * 1000, error);
    if (!m_store->addSession(s, row(by, "session.signin", name, nlohmann::json::object(), "ok"),
                             error)) {
        // Starts from an empty result, since `out` already holds a cookie for which no session was
        // stored.
        out = SignInResult();
        out.status = 503;
        out.reason = "the store fails: " + error;
        return out;
    }
    log("info", "accounts: " + u.name + " signed in from " + client);
    out.csrf = s.csrf;
    out.user = u.name;
    out.role = u.role;
    return out;
}

bool Accounts::signOut(const qztgw::Requester& who, std::string& error) {
    AuditRow r = row({who.actor, who.via, who.client}, "session.signout", who.actor,
                     nlohmann::json::object(), "ok");
    // `who.session` must hold the cookie's value, not its digest, as the digest is taken here.
    return m_store->endSession(digestHex(who.session), &r, error);
}

bool Accounts::addUser(const std::string& name, const std::string& role,
                       const std::string& password, const Changer& by, std::string& error) {
    // Parsed only to check the role; the text is what gets stored, and checkToken, checkSession
    // and signIn parse it again.
    qztgw::Role parsed = qztgw::Role::Public;
    if (!validUserName(name)) {
        error =
            "a user name has 1 to 64 letters, digits, '.', '_', '-' or '@' (and is not "
            "\"service\" or \"anonymous\")";
        return false;
    }
    if (!qztgw::parseRole(role, parsed)) {
        error = "the role must be viewer, operator or admin";
        return false;
    }
    if (!validPassword(password, error)) {
        return false;
    }
    User u;
    u.name = name;
    u.role = role;
    u.passwordHash = hashPassword(password, m_settings.cost);
    u.created = auditTime();
    // An empty hash means that hashing failed; it must not reach the store as a password.
    // setPassword tests the same.
    if (u.passwordHash.empty()) {
        error = "cannot hash the password (out of memory?)";
        return false;
    }
    return m_store->addUser(u, row(by, "user.add", name, {{"role", role}}, "ok"), error);
}

bool Accounts::setPassword(const std::string& name, const std::string& password, const Changer& by,
                           std::string& error) {
    if (!validPassword(password, error)) {
        return false;
    }
    const std::string hash = hashPassword(password, m_settings.cost);
    if (hash.empty()) {
        error = "cannot hash the password (out of memory?)";
        return false;
    }
    bool found = false;
    return m_store->setPassword(name, hash, row(by, "user.passwd", name, {}, "ok"), found, error);
}

bool Accounts::setDisabled(const std::string& name, bool disabled, const Changer& by,
                           std::string& error) {
    // `found` is there for the store's signature; an unknown user comes back as false with the
    // reason in `error`.
    bool found = false;
    return m_store->setDisabled(name, disabled,
                                row(by, disabled ? "user.disable" : "user.enable", name, {}, "ok"),
                                found, error);
}

bool Accounts::createToken(const std::string& name, int64_t lifetimeSeconds, const Changer& by,
                           NewToken& out, std::string& error) {
    User u;
    bool found = false;
    if (!m_store->findUser(name, u, found, error)) {
        return false;
    }
    if (!found) {
        error = "no user named " + name;
        return false;
    }
    if (u.disabled) {
        error = name + " is disabled";
        return false;
    }
    Token t;
    t.id = randomHex(kTokenIdBytes);
    t.user = name;
    t.created = auditTime();
    // With the clock at 1000, a lifetime of 3600 gives 4600; 0 stays 0, which checkToken reads as
    // no expiry.
    t.expires = lifetimeSeconds > 0 ? nowSeconds() + lifetimeSeconds : 0;
    const std::string token = kTokenPrefix + t.id + "_" + randomHex(kSecretBytes);
    // The digest covers prefix, id and secret together, just as checkToken computes it; both must
    // change together.
    t.hash = digestHex(token);
    // These member names pass secretName(), so their values reach the audit trail; a name like
    // "token_id" would turn the id into "(removed)".
    nlohmann::json parameters = {{"id", t.id}};
    parameters["expires_in_seconds"] = lifetimeSeconds;
    if (!m_store->addToken(t, row(by, "token.create", name, parameters, "ok"), error)) {
        return false;
    }
    // Handed out only after the row is stored. This is the one chance to see the token, since the
    // store has just its digest.
    out.id = t.id;
    out.token = token;
    return true;
}

bool Accounts::revokeToken(const std::string& name, const std::string& id, const Changer& by,
                           std::string& error) {
    bool found = false;
    // Takes the public id, not the token, so the audit row can name what was revoked without
    // holding a secret.
    return m_store->revokeToken(name, id, row(by, "token.revoke", name, {{"id", id}}, "ok"), found,
                                error);
}

}  // namespace qztacc
