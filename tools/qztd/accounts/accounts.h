// Users, their tokens and sessions, sign-in with its throttle, and the audit
// trail: what the HTTP access check, the session and audit routes and the
// `qztd user` commands share.  One object per process, over the store.
//
// Thread-safety: every call may come from any thread.
#ifndef QZT_TOOLS_QZTD_ACCOUNTS_ACCOUNTS_H
#define QZT_TOOLS_QZTD_ACCOUNTS_ACCOUNTS_H

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "access.h"
#include "account_store.h"
#include "settings.h"
#include "throttle.h"

namespace qztacc {

// Who changes an account, for its audit row.
struct Changer {
    std::string actor;
    std::string via;  // "cli", "http", "dashboard"
    std::string client;
};

struct SignInResult {
    int status = 200;  // 200, 401, 429 or 503
    std::string reason;
    int retryAfterSeconds = 0;  // with 429
    std::string cookie;         // with 200: the session cookie's value
    std::string csrf;
    std::string user;
    std::string role;
};

struct NewToken {
    std::string id;
    std::string token;  // shown once, never stored
};

class Accounts : public qztgw::AccountsService {
public:
    using LogLine = std::function<void(const std::string& level, const std::string& line)>;

    Accounts(std::unique_ptr<AccountStore> store, AccountSettings settings, LogLine log);
    ~Accounts() override;

    // From the running service: asks the store now, then once a second in
    // the background until the first user or token appears, so that the
    // access check never waits on the store for this (a server that stops
    // answering must not hold up the health route).
    void watchForAccounts();

    // qztgw::AccountsService
    bool accountsExist() override;
    bool checkToken(const std::string& token, qztgw::Requester& who) override;
    bool checkSession(const std::string& cookie, qztgw::Requester& who) override;
    bool appendAudit(const qztgw::AuditEntry& entry, std::string& error) override;

    // A failed sign-in is answered after a delay that grows with the
    // failures; five failures within a minute for one user or one client
    // address refuse every further try, right password or not, for a minute.
    SignInResult signIn(const std::string& user, const std::string& password,
                        const std::string& client);
    bool signOut(const qztgw::Requester& who, std::string& error);

    // The account changes of `qztd user`; each writes its audit row with the
    // change.  False with a reason (no such user, a name in use, ...).
    bool addUser(const std::string& name, const std::string& role, const std::string& password,
                 const Changer& by, std::string& error);
    bool setPassword(const std::string& name, const std::string& password, const Changer& by,
                     std::string& error);
    bool setDisabled(const std::string& name, bool disabled, const Changer& by, std::string& error);
    // `lifetimeSeconds` 0: the token never expires.
    bool createToken(const std::string& name, int64_t lifetimeSeconds, const Changer& by,
                     NewToken& out, std::string& error);
    bool revokeToken(const std::string& name, const std::string& id, const Changer& by,
                     std::string& error);

    AccountStore& store() { return *m_store; }
    const AccountSettings& settings() const { return m_settings; }

private:
    AuditRow row(const Changer& by, const std::string& action, const std::string& target,
                 const nlohmann::json& parameters, const std::string& result) const;
    void log(const std::string& level, const std::string& line) const;

    std::unique_ptr<AccountStore> m_store;
    AccountSettings m_settings;
    LogLine m_log;
    SignInThrottle m_throttle;
    std::string m_dummyHash;
    std::atomic<bool> m_accountsSeen{false};
    std::atomic<bool> m_watching{false};
    std::mutex m_watchMutex;
    std::condition_variable m_watchWake;
    bool m_stopWatching = false;  // guarded by m_watchMutex
    std::thread m_watcher;        // verified for unknown users, so they take as long
};

// A user name: 1 to 64 letters, digits, '.', '_', '-' or '@', and not one
// of the names the audit trail uses for itself ("service", "anonymous").
bool validUserName(const std::string& name);
// A password: 8 to 1024 bytes.
bool validPassword(const std::string& password, std::string& reason);
// `parameters` without secrets: every member whose name speaks of a
// password, token, secret or csrf is replaced by "(removed)", at any depth.
nlohmann::json withoutSecrets(const nlohmann::json& parameters);

}  // namespace qztacc

#endif  // QZT_TOOLS_QZTD_ACCOUNTS_ACCOUNTS_H
