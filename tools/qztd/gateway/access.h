// Who may do what over HTTP: the one access check every request passes
// before its handler runs (HttpApi's pre-routing step), and the interface
// through which it asks the accounts part about users, tokens and sessions.
//
// The check, in order:
//   1. The client address: the connection's peer, or the X-Forwarded-For
//      entry added by the nearest proxy listed in [http] trusted_proxies.
//   2. Credentials: "Authorization: Bearer" (the [http] token as a service
//      token, or a user's API token), else the session cookie `qztd_session`;
//      the event stream also takes "?token=" (EventSource sends no headers).
//   3. Whether credentials are needed: once a service token is set or any
//      user or token exists, every route under /api/ and /metrics needs them
//      except the routes the table in routes.cpp marks public.  Without
//      either, only loopback is served and the Host header must name it.
//   4. The role the route needs (routes.cpp) against the requester's: 401
//      without valid credentials, 403 when the role does not allow it.
//   5. A state-changing request (POST, PUT, DELETE, PATCH) with an Origin
//      header must come from this server's own origin, and with the session
//      cookie it must carry the session's token in X-CSRF-Token (403).
#ifndef QZT_TOOLS_QZTD_GATEWAY_ACCESS_H
#define QZT_TOOLS_QZTD_GATEWAY_ACCESS_H

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "audit.h"
#include "routes.h"

namespace httplib {
struct Request;
}

namespace qztgw {

// The name of the session cookie.
extern const char* const kSessionCookie;

// Who sent the request being served, as the access check found it.
struct Requester {
    bool authenticated = false;  // valid credentials came with the request
    std::string actor;           // the user; "service" for the [http] token; "" without
    Role role = Role::Public;    // what the credentials allow (Admin when none are needed)
    std::string via;             // "http" for a bearer token, "dashboard" for the cookie
    std::string client;          // the client address (step 1 above)
    std::string session;         // the cookie's value, for signing out
    std::string token;           // the user's API token, for checking it again later
    std::string csrf;            // the session's CSRF token
    bool secure = false;         // HTTPS: served so, or so by a trusted proxy
};

// The requester of `req`, valid while its handler runs (an empty requester
// for a request the check has not seen).
const Requester& requesterOf(const httplib::Request& req);

// What the accounts part answers the check.  Every call may come from any
// of the server's threads; none throws.
class AccountsService {
public:
    virtual ~AccountsService() = default;
    // True once any user or user token exists.
    virtual bool accountsExist() = 0;
    // A user's API token: true, with actor and role set, when it is valid
    // (known, not revoked, not expired, its user enabled).
    virtual bool checkToken(const std::string& token, Requester& who) = 0;
    // A session cookie's value: true, with actor, role and csrf set, for a
    // live session of an enabled user; the session's idle time starts again.
    virtual bool checkSession(const std::string& cookie, Requester& who) = 0;
    // Appends one row to the audit trail; false with a reason when the store
    // refuses it.
    virtual bool appendAudit(const AuditEntry& entry, std::string& error) = 0;
};

// The accounts part installs itself while it runs (null to remove it).
void installAccounts(std::shared_ptr<AccountsService> accounts);
std::shared_ptr<AccountsService> installedAccounts();

// An address or a network ("192.0.2.7", "10.0.0.0/8", "::1", "fd00::/8").
struct Network {
    unsigned char bytes[16] = {};
    int family = 0;  // AF_INET or AF_INET6
    int prefix = 0;  // bits compared
};
bool parseNetwork(const std::string& text, Network& out);
bool inNetwork(const std::string& address, const Network& network);

struct AccessPolicy {
    std::string serviceToken;  // [http] token; empty: none
    Role serviceRole = Role::Admin;
    std::vector<Network> trustedProxies;
    bool tls = false;  // served over HTTPS directly
};

struct AccessDecision {
    int status = 0;  // 0: go on to the handler; else refuse with this status
    std::string reason;
};

// The check above for one request; fills `who` for the handler.
AccessDecision checkAccess(const AccessPolicy& policy, const httplib::Request& req, Requester& who);

// For a request served long after its check (the event stream): a call
// that checks `who`'s user token or session again (through the installed
// accounts part) and that its role still allows `needed`.  Empty when there
// is nothing to check again (the service token, no credentials needed).
std::function<bool()> credentialsRecheck(const Requester& who, Role needed);

// Remembers `who` as the requester of `req` on this thread (until the next
// request on it): the server runs a request's check and handler on one thread.
void rememberRequester(const httplib::Request& req, const Requester& who);

}  // namespace qztgw

#endif  // QZT_TOOLS_QZTD_GATEWAY_ACCESS_H
