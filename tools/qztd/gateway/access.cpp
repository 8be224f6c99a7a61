/*
 * Decides for an HTTP request who is asking and whether it may go on. checkAccess works out the
 * client address and the server's own origin, reads the credentials against the service token and
 * the installed accounts, then checks origin, CSRF token and role. rememberRequester keeps the
 * result per thread, so it must run on the thread that later calls requesterOf or auditRequest for
 * that request. The accounts pointer is shared by all threads; the mutex covers only copying or
 * replacing it, and callers work on their own shared_ptr.
 */
#include "access.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "auth.h"
#include "config.h"
#include "http_front.h"

namespace qztgw {

const char* const kSessionCookie = "qztd_session";

namespace {

std::mutex g_accountsMutex;
std::shared_ptr<AccountsService> g_accounts;

// The requester last remembered on this thread. The request pointer is only compared, never
// followed, so it may outlive the request it names.
struct Remembered {
    const httplib::Request* request = nullptr;
    Requester who;
};
thread_local Remembered t_current;

std::string lower(std::string text) {
    for (auto& c : text) {
        // tolower is undefined for negative values, which a plain char above 127 can have, hence
        // the cast.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

std::string trim(const std::string& text) {
    size_t a = text.find_first_not_of(" \t");
    if (a == std::string::npos) {
        return "";
    }
    size_t b = text.find_last_not_of(" \t");
    return text.substr(a, b - a + 1);
}

// The value of one cookie from every Cookie header of the request.
std::string cookieValue(const httplib::Request& req, const std::string& name) {
    const size_t count = req.get_header_value_count("Cookie");
    for (size_t i = 0; i < count; ++i) {
        const std::string header = req.get_header_value("Cookie", i);
        size_t start = 0;
        while (start < header.size()) {
            size_t end = header.find(';', start);
            if (end == std::string::npos) {
                end = header.size();
            }
            const std::string pair = trim(header.substr(start, end - start));
            // Split at the first '=', so a value that contains '=' itself stays whole. The first
            // cookie of the name wins.
            const size_t eq = pair.find('=');
            if (eq != std::string::npos && pair.substr(0, eq) == name) {
                return pair.substr(eq + 1);
            }
            start = end + 1;
        }
    }
    return "";
}

bool trusted(const std::string& address, const std::vector<Network>& proxies) {
    return std::any_of(proxies.begin(), proxies.end(),
                       [&](const Network& n) { return inNetwork(address, n); });
}

// The peer, or -- when the peer is a trusted proxy -- the last address of
// X-Forwarded-For that no trusted proxy added (proxies append on the right).
std::string clientAddress(const httplib::Request& req, const std::vector<Network>& proxies) {
    std::string client = req.remote_addr;
    // Any sender can write X-Forwarded-For, so it counts only when the direct peer is a listed
    // proxy.
    if (!trusted(client, proxies)) {
        return client;
    }
    std::vector<std::string> chain;
    const size_t count = req.get_header_value_count("X-Forwarded-For");
    for (size_t i = 0; i < count; ++i) {
        const std::string header = req.get_header_value("X-Forwarded-For", i);
        size_t start = 0;
        // With <= an empty header or a trailing comma still yields an empty entry, which ends the
        // walk below because it does not parse as an address.
        while (start <= header.size()) {
            size_t comma = header.find(',', start);
            if (comma == std::string::npos) {
                comma = header.size();
            }
            chain.push_back(trim(header.substr(start, comma - start)));
            start = comma + 1;
        }
    }
    // Walks from the nearest hop outwards. For a chain "A, B, P" with P a listed proxy, it takes
    // P, goes on to B and stops there; A is never looked at. If every entry is a listed proxy, the
    // leftmost is the result.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        Network any;
        if (!parseNetwork(*it, any)) {
            break;  // not an address: nothing further left can be believed
        }
        client = *it;
        if (!trusted(client, proxies)) {
            break;
        }
    }
    return client;
}

// "scheme://host[:port]" of this server as the browser sees it.
std::string ownOrigin(const AccessPolicy& policy, const httplib::Request& req) {
    std::string scheme = policy.tls ? "https" : "http";
    std::string host = req.get_header_value("Host");
    // Behind a listed proxy the browser's scheme and host are those the proxy reports. Any scheme
    // other than http or https is ignored and the configured one stays.
    if (trusted(req.remote_addr, policy.trustedProxies)) {
        const std::string proto = lower(req.get_header_value("X-Forwarded-Proto"));
        if (proto == "http" || proto == "https") {
            scheme = proto;
        }
        const std::string forwardedHost = req.get_header_value("X-Forwarded-Host");
        if (!forwardedHost.empty()) {
            host = forwardedHost;
        }
    }
    return scheme + "://" + lower(host);
}

bool loopbackHostHeader(const std::string& host) {
    std::string name = host;
    // Brackets come first because an IPv6 literal contains colons itself. For other names the port
    // is cut off: "localhost:8080" gives "localhost". A missing closing bracket gives an empty
    // name, which is refused.
    if (!name.empty() && name[0] == '[') {
        size_t close = name.find(']');
        name = close == std::string::npos ? "" : name.substr(1, close - 1);
    } else if (name.find(':') != std::string::npos) {
        name = name.substr(0, name.find(':'));
    }
    return !name.empty() && isLoopbackHost(name);
}

// Any method not listed counts as a change, so an unfamiliar one gets the stricter checks.
bool changesState(const std::string& method) {
    return method != "GET" && method != "HEAD" && method != "OPTIONS";
}

// Step 2: fills `who` from the credentials of the request.  False when some
// were given and are not valid.
bool readCredentials(const AccessPolicy& policy, const httplib::Request& req,
                     const std::shared_ptr<AccountsService>& accounts, Requester& who) {
    // The header as sent (httplib hands header values percent-decoded).
    std::string token = bearerToken(HttpFront::rawHeader(req, "Authorization"));
    // Only the stream route takes a token from the query, which serves clients that cannot set
    // headers, such as a browser's EventSource. A token in the header wins.
    if (token.empty() && req.path == "/api/v1/records/stream" && req.has_param("token")) {
        token = req.get_param_value("token");
    }
    // An Authorization header without a usable bearer token still enters this branch and fails,
    // rather than falling back to the cookie.
    if (!token.empty() || req.has_header("Authorization")) {
        who.via = "http";
        // An empty configured token means there is none. Without that test, an empty token from a
        // malformed header would be compared with it.
        if (!policy.serviceToken.empty() && sameSecret(token, policy.serviceToken)) {
            who.actor = "service";
            who.role = policy.serviceRole;
            who.authenticated = true;
            return true;
        }
        if (accounts && !token.empty() && accounts->checkToken(token, who)) {
            who.token = token;
            who.authenticated = true;
            return true;
        }
        who.via.clear();
        return false;
    }
    const std::string cookie = cookieValue(req, kSessionCookie);
    if (!cookie.empty() && accounts) {
        if (accounts->checkSession(cookie, who)) {
            who.via = "dashboard";
            who.session = cookie;
            who.authenticated = true;
            return true;
        }
        return false;
    }
    // Giving no credentials is not an error here; checkAccess tells that case apart by
    // who.authenticated. A session cookie is ignored in the same way while no accounts are
    // installed.
    return true;
}

}  // namespace

void installAccounts(std::shared_ptr<AccountsService> accounts) {
    std::lock_guard<std::mutex> lock(g_accountsMutex);
    g_accounts = std::move(accounts);
}

std::shared_ptr<AccountsService> installedAccounts() {
    std::lock_guard<std::mutex> lock(g_accountsMutex);
    return g_accounts;
}

const Requester& requesterOf(const httplib::Request& req) {
    static const Requester kNobody;
    return t_current.request == &req ? t_current.who : kNobody;
}

std::function<bool()> credentialsRecheck(const Requester& who, Role needed) {
    // An empty function means there is nothing to recheck, as for the service token or a request
    // without credentials. Callers must test for it before calling.
    if (who.token.empty() && who.session.empty()) {
        return {};
    }
    // Copies the token and session, so the check can outlive the request. The accounts service is
    // fetched anew on each call, so the answer follows the service installed at that moment; with
    // none installed it is false.
    return [token = who.token, session = who.session, needed] {
        std::shared_ptr<AccountsService> accounts = installedAccounts();
        Requester now;
        const bool valid =
            accounts != nullptr && (!token.empty() ? accounts->checkToken(token, now)
                                                   : accounts->checkSession(session, now));
        return valid && roleAllows(now.role, needed);
    };
}

void rememberRequester(const httplib::Request& req, const Requester& who) {
    t_current.request = &req;
    t_current.who = who;
}

// Accepts "address" or "address/bits" and writes `out` only on success. A bare address gets the
// full prefix, 32 or 128, which lets inNetwork parse single addresses with the same code.
bool parseNetwork(const std::string& text, Network& out) {
    std::string address = text;
    int prefix = -1;
    const size_t slash = text.find('/');
    if (slash != std::string::npos) {
        const std::string bits = text.substr(slash + 1);
        // At most three digits are let through, so stoi cannot overflow and throw.
        if (bits.empty() || bits.size() > 3 ||
            bits.find_first_not_of("0123456789") != std::string::npos) {
            return false;
        }
        prefix = std::stoi(bits);
        address = text.substr(0, slash);
    }
    Network n;
    if (inet_pton(AF_INET, address.c_str(), n.bytes) == 1) {
        n.family = AF_INET;
        n.prefix = prefix < 0 ? 32 : prefix;
        if (n.prefix > 32) {
            return false;
        }
    } else if (inet_pton(AF_INET6, address.c_str(), n.bytes) == 1) {
        n.family = AF_INET6;
        n.prefix = prefix < 0 ? 128 : prefix;
        if (n.prefix > 128) {
            return false;
        }
    } else {
        return false;
    }
    out = n;
    return true;
}

bool inNetwork(const std::string& address, const Network& network) {
    Network a;
    if (!parseNetwork(address, a) || a.family != network.family) {
        return false;
    }
    // inet_pton stores the leftmost byte first, so bits are compared from the most significant on.
    // A prefix of 20 covers two whole bytes and the top four bits of the third; a prefix of 0
    // matches every address of the same family.
    for (int bit = 0; bit < network.prefix; ++bit) {
        const int mask = 0x80 >> (bit % 8);
        if ((a.bytes[bit / 8] & mask) != (network.bytes[bit / 8] & mask)) {
            return false;
        }
    }
    return true;
}

// An empty decision lets the request pass. `who` is reset first and filled in before any refusal,
// so the caller can still tell who was turned away.
AccessDecision checkAccess(const AccessPolicy& policy, const httplib::Request& req,
                           Requester& who) {
    who = Requester();
    who.client = clientAddress(req, policy.trustedProxies);
    // True when the browser's side is https, even if a listed proxy ends TLS and this hop is plain
    // http.
    who.secure = ownOrigin(policy, req).rfind("https:", 0) == 0;
    const std::shared_ptr<AccountsService> accounts = installedAccounts();
    // With neither a service token nor any account there is nothing to sign in with, so
    // credentials are not demanded.
    const bool required =
        !policy.serviceToken.empty() || (accounts != nullptr && accounts->accountsExist());
    // The result is not acted on yet: a bad credential does not close a public route.
    const bool valid = readCredentials(policy, req, accounts, who);

    if (!required) {
        // Served on loopback only; a Host that names another machine means
        // a page elsewhere rebound its name to this address.
        if (!loopbackHostHeader(req.get_header_value("Host"))) {
            return {400, "the Host header must name a loopback address"};
        }
        // In the open mode a requester without credentials acts as administrator; an authenticated
        // one keeps its own role.
        if (!who.authenticated) {
            who.role = Role::Admin;
        }
    }

    const bool guarded = req.path.rfind("/api/", 0) == 0 || req.path == "/metrics";
    const RouteRole* route = findRoute(req.method, req.path);
    // A path under /api/ that is absent from the route table still needs Viewer, so a forgotten
    // entry does not become public.
    const Role needed = route != nullptr ? route->role : guarded ? Role::Viewer : Role::Public;

    if (changesState(req.method)) {
        const std::string origin = req.get_header_value("Origin");
        // Browsers send Origin with state-changing requests, so a mismatch shows that another
        // site's page made the call. Clients that send no Origin pass on to the next checks.
        if (req.has_header("Origin") && lower(origin) != ownOrigin(policy, req)) {
            return {403, "the request comes from another origin (" + origin + ")"};
        }
        // The browser attaches the session cookie by itself, so the cookie alone does not show
        // that the dashboard's own page sent the request. Bearer tokens are not attached that way
        // and skip this test.
        if (who.via == "dashboard" && !sameSecret(req.get_header_value("X-CSRF-Token"), who.csrf)) {
            return {403, "a request with the session cookie needs its X-CSRF-Token"};
        }
    }
    // Placed after the origin and CSRF checks so that these also cover public routes and the open
    // mode.
    if (needed == Role::Public || !required) {
        return {};
    }
    // 401 means the requester is not known; 403 below means it is known but its role is too low.
    if (!valid || !who.authenticated) {
        return {401, "valid credentials are needed: a bearer token or a signed-in session"};
    }
    if (!roleAllows(who.role, needed)) {
        return {403, std::string("this needs the role ") + roleName(needed) + "; " + who.actor +
                         " is " + roleName(who.role)};
    }
    return {};
}

bool audit(const AuditEntry& entry, std::string* error) {
    const std::shared_ptr<AccountsService> accounts = installedAccounts();
    // Without an accounts service there is nowhere to write, and that counts as success. `error`
    // is set only on failure and may be null.
    if (!accounts) {
        return true;
    }
    std::string reason;
    const bool ok = accounts->appendAudit(entry, reason);
    if (!ok && error != nullptr) {
        *error = reason;
    }
    return ok;
}

bool auditRequest(const httplib::Request& req, const std::string& action, const std::string& target,
                  const nlohmann::json& parameters, const std::string& result, std::string* error) {
    // If this request was not remembered on this thread, the requester is empty and the entry
    // falls back to "anonymous", "http" and the peer address.
    const Requester& who = requesterOf(req);
    AuditEntry entry;
    entry.actor = who.actor.empty() ? "anonymous" : who.actor;
    entry.via = who.via.empty() ? "http" : who.via;
    entry.action = action;
    entry.target = target;
    entry.parameters = parameters;
    entry.result = result;
    entry.client = who.client.empty() ? req.remote_addr : who.client;
    return audit(entry, error);
}

}  // namespace qztgw
