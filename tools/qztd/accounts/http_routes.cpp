/*
 * Answers the HTTP requests for sessions, users and the audit trail. The handlers keep no state of
 * their own: those that need the accounts look up the installed object on each request, so the
 * routes can be added before it exists. Both audit routes go through fetch(), which reads the
 * filters, narrows them to what the requester may see and runs the query; the routes differ in
 * limits and output format. Paging goes by row id: a reply names its last id, and the client sends
 * it back as `after`.
 */
#include "http_routes.h"

#include <httplib.h>

#include <algorithm>

#include "accounts.h"
#include "commands.h"
#include "extensions.h"

namespace qztacc {

namespace {

// A request above the maximum is lowered to it, not refused: limit=5000 reads at most 1000 rows as
// JSON, but 5000 as CSV.
constexpr int kDefaultLimit = 100;
constexpr int kMaxLimit = 1000;
constexpr int kCsvDefaultLimit = 10000;
constexpr int kCsvMaxLimit = 100000;

// Text that is not valid UTF-8 would make dump() throw; with `replace` the bad bytes become U+FFFD
// and the reply still goes out.
void sendJson(httplib::Response& res, int status, const nlohmann::json& body) {
    res.status = status;
    res.set_content(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                    "application/json");
}

void sendFailure(httplib::Response& res, int status, const std::string& reason) {
    sendJson(res, status, qztgw::failure(status, reason).toJson());
}

// Null when nothing is installed and also when the installed object is of another type. The
// returned pointer shares ownership, so the accounts stay alive until the handler is done even if
// the part is taken down meanwhile.
std::shared_ptr<Accounts> accounts() {
    return std::dynamic_pointer_cast<Accounts>(qztgw::installedAccounts());
}

// Sign-in and sign-out must build the cookie with the same name and path, or the browser would not
// overwrite the old one. A maxAge of 0 makes the browser drop it. `Secure` depends on the request,
// since browsers refuse such a cookie over plain HTTP. `value` goes in as it is, so it must not
// contain a ';'.
std::string cookie(const std::string& value, int64_t maxAge, bool secure) {
    return std::string(qztgw::kSessionCookie) + "=" + value +
           "; Path=/; Max-Age=" + std::to_string(maxAge) + "; HttpOnly; SameSite=Strict" +
           (secure ? "; Secure" : "");
}

// At most 18 digits, so the largest value, 999999999999999999, fits an int64_t and stoll cannot
// throw. Signs and spaces fail the digit check. On false `value` is unchanged.
bool readCount(const std::string& text, int64_t& value) {
    if (text.empty() || text.size() > 18 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    value = std::stoll(text);
    return true;
}

// The filters of an audit request; false with the reason of a 400.
bool readQuery(const httplib::Request& req, int defaultLimit, int maxLimit, AuditQuery& q,
               std::string& reason) {
    // A missing parameter and an empty one look alike through this helper. Where that matters
    // has_param is asked first: no limit takes the default, while "limit=" is a 400.
    auto param = [&](const char* key) {
        return req.has_param(key) ? req.get_param_value(key) : std::string();
    };
    q.actor = param("actor");
    q.action = param("action");
    q.target = param("target");
    q.limit = defaultLimit;
    if (req.has_param("after") && !readCount(param("after"), q.after)) {
        reason = "after must be an audit id (a whole number, 0 or more)";
        return false;
    }
    if (req.has_param("limit")) {
        int64_t limit = 0;
        if (!readCount(param("limit"), limit) || limit < 1) {
            reason = "limit must be a whole number, 1 or more";
            return false;
        }
        // The minimum is taken in 64 bits before the narrowing, so an 18-digit limit becomes
        // maxLimit and does not wrap in the int.
        q.limit = static_cast<int>(std::min<int64_t>(limit, maxLimit));
    }
    // Each key is paired with the field it fills, so both bounds share one check and one message.
    // normaliseTime writes straight into the query.
    for (auto [key, out] : {std::pair<const char*, std::string*>{"from", &q.from},
                            std::pair<const char*, std::string*>{"to", &q.to}}) {
        if (req.has_param(key) && !normaliseTime(param(key), *out)) {
            reason =
                std::string(key) + " must be a UTC time such as 2027-01-02 or 2027-01-02T07:30:00Z";
            return false;
        }
    }
    // Only an admin reads the whole trail; anyone else reads the rows they
    // are the actor of.
    const qztgw::Requester& who = qztgw::requesterOf(req);
    if (!qztgw::roleAllows(who.role, qztgw::Role::Admin)) {
        // A limit of 0 marks a query that must find nothing. If alice asks for actor=bob she gets
        // an empty result; without the mark, the next assignment would answer her with her own
        // rows as if they were bob's.
        if (!q.actor.empty() && q.actor != who.actor) {
            q.limit = 0;
        }
        q.actor = who.actor;
    }
    return true;
}

// On false the response is already filled in and the caller just returns. On true `rows` may still
// be empty. The query is checked before the service, so a bad filter is a 400 even while there are
// no accounts.
bool fetch(const httplib::Request& req, httplib::Response& res, int defaultLimit, int maxLimit,
           std::vector<AuditRow>& rows) {
    auto service = accounts();
    AuditQuery q;
    std::string reason;
    if (!readQuery(req, defaultLimit, maxLimit, q, reason)) {
        sendFailure(res, 400, reason);
        return false;
    }
    if (!service) {
        sendFailure(res, 503, "the accounts are not available");
        return false;
    }
    rows.clear();
    // Only readQuery's mark can make the limit 0 here, as a client's own limit must be 1 or more.
    // The store is then not asked and the empty `rows` stand as the answer.
    if (q.limit > 0 && !service->store().queryAudit(q, rows, reason)) {
        sendFailure(res, 503, "the store fails: " + reason);
        return false;
    }
    return true;
}

// The parameters are stored as JSON text and are parsed so that they nest in the reply as JSON and
// not as a quoted string. Text that does not parse becomes {}, so one bad row cannot spoil the
// whole page.
nlohmann::json entryJson(const AuditRow& r) {
    nlohmann::json parameters = nlohmann::json::parse(r.parameters, nullptr, false);
    if (parameters.is_discarded()) {
        parameters = nlohmann::json::object();
    }
    return {{"id", r.id},
            {"at", r.at},
            {"actor", r.actor},
            {"via", r.via},
            {"action", r.action},
            {"target", r.target},
            {"parameters", parameters},
            {"result", r.result},
            {"client", r.client},
            {"actor_checked", r.actorChecked}};
}

// One CSV cell (RFC 4180).  A cell that a spreadsheet would take for a
// formula gets a leading apostrophe: actors and targets may come from outside.
std::string csvCell(const std::string& text) {
    std::string cell = text;
    // "=1+1" becomes "'=1+1". This comes before the quoting so that the apostrophe ends up inside
    // the quotes.
    if (!cell.empty() && std::string("=+-@\t\r").find(cell[0]) != std::string::npos) {
        cell = "'" + cell;
    }
    // Quotes are added only where a separator, quote or line break needs them, and inner quotes
    // are doubled: say "hi" becomes "say ""hi""".
    if (cell.find_first_of(",\"\r\n") == std::string::npos) {
        return cell;
    }
    std::string out = "\"";
    for (char c : cell) {
        out += c;
        if (c == '"') {
            out += '"';
        }
    }
    return out + "\"";
}

}  // namespace

void addAccountRoutes() {
    auto& api = qztgw::GatewayExtensions::instance();
    api.addRoute(
        "POST", "/api/v1/session", [](const httplib::Request& req, httplib::Response& res) {
            auto service = accounts();
            if (!service) {
                sendFailure(res, 503, "the accounts are not available");
                return;
            }
            // A prefix test, so "application/json; charset=utf-8" passes as well. An HTML form
            // cannot send this type, so a form posted from another site stops here.
            if (req.get_header_value("Content-Type").rfind("application/json", 0) != 0) {
                sendFailure(res, 400, "send the body as Content-Type: application/json");
                return;
            }
            // With exceptions off, broken JSON gives a discarded value that fails is_object(), so
            // it gets the same 400 as a wrong shape. Each contains() must come before its lookup:
            // operator[] on a const object requires the key to exist.
            const nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
            if (!body.is_object() || !body.contains("user") || !body["user"].is_string() ||
                !body.contains("password") || !body["password"].is_string()) {
                sendFailure(res, 400,
                            "the body must be {\"user\": \"...\", \"password\": \"...\"}");
                return;
            }
            const qztgw::Requester& who = qztgw::requesterOf(req);
            SignInResult r = service->signIn(body["user"].get<std::string>(),
                                             body["password"].get<std::string>(), who.client);
            // signIn's status is used as the HTTP status as it stands; a 429 also tells the client
            // how many seconds to wait.
            if (r.status == 429) {
                res.set_header("Retry-After", std::to_string(r.retryAfterSeconds));
            }
            if (r.status != 200) {
                sendFailure(res, r.status, r.reason);
                return;
            }
            // The cookie lasts for the full session lifetime; the idle limit does not show in it.
            // The session value travels only in this header, while the body carries the csrf value
            // for the page to use.
            res.set_header(
                "Set-Cookie",
                cookie(r.cookie, service->settings().sessionLifetimeSeconds, who.secure));
            res.set_header("Cache-Control", "no-store");
            sendJson(res, 200, {{"user", r.user}, {"role", r.role}, {"csrf", r.csrf}});
        });

    api.addRoute("GET", "/api/v1/session", [](const httplib::Request& req, httplib::Response& res) {
        const qztgw::Requester& who = qztgw::requesterOf(req);
        if (!who.authenticated) {
            sendFailure(res, 401, "nobody is signed in");
            return;
        }
        nlohmann::json body = {
            {"user", who.actor}, {"role", qztgw::roleName(who.role)}, {"via", who.via}};
        // A reloaded page can get its csrf value back here without a new sign-in. Requesters that
        // came in another way do not get the field.
        if (who.via == "dashboard") {
            body["csrf"] = who.csrf;
        }
        res.set_header("Cache-Control", "no-store");
        sendJson(res, 200, body);
    });

    api.addRoute("DELETE", "/api/v1/session",
                 [](const httplib::Request& req, httplib::Response& res) {
                     const qztgw::Requester& who = qztgw::requesterOf(req);
                     auto service = accounts();
                     std::string error;
                     // Only a dashboard requester has a session to end; others skip signOut and
                     // get 200 with signed_out false. When the store fails, the reply leaves the
                     // cookie in place, so the client can try again.
                     if (who.via == "dashboard" && service && !service->signOut(who, error)) {
                         sendFailure(res, 503, "the store fails: " + error);
                         return;
                     }
                     res.set_header("Set-Cookie", cookie("", 0, who.secure));
                     sendJson(res, 200, {{"signed_out", who.via == "dashboard"}});
                 });

    // The users as `qztd user list` shows them: never a hash.
    api.addRoute("GET", "/api/v1/users", [](const httplib::Request&, httplib::Response& res) {
        auto service = accounts();
        std::vector<User> users;
        std::string error;
        if (!service || !service->store().listUsers(users, error)) {
            sendFailure(res, 503, "the store fails: " + error);
            return;
        }
        nlohmann::json list = nlohmann::json::array();
        for (const auto& u : users) {
            std::vector<Token> tokens;
            // The reply is built only after every user's tokens were read, so a failure halfway
            // gives a 503 and never a partial list.
            if (!service->store().listTokens(u.name, tokens, error)) {
                sendFailure(res, 503, "the store fails: " + error);
                return;
            }
            nlohmann::json ids = nlohmann::json::array();
            for (const auto& t : tokens) {
                ids.push_back({{"id", t.id}, {"created", t.created}, {"expires", t.expires}});
            }
            list.push_back({{"name", u.name},
                            {"role", u.role},
                            {"state", u.disabled ? "disabled" : "enabled"},
                            {"created", u.created},
                            {"tokens", ids}});
        }
        sendJson(res, 200, {{"users", list}});
    });

    api.addRoute("GET", "/api/v1/audit", [](const httplib::Request& req, httplib::Response& res) {
        std::vector<AuditRow> rows;
        if (!fetch(req, res, kDefaultLimit, kMaxLimit, rows)) {
            return;
        }
        nlohmann::json entries = nlohmann::json::array();
        for (const auto& r : rows) {
            entries.push_back(entryJson(r));
        }
        // fetch has already accepted `after`, so the result of readCount needs no check. An empty
        // page hands the caller's position back: after=43 with no new rows gives next_after 43,
        // and a poller can go on from there.
        int64_t after = 0;
        if (req.has_param("after")) {
            readCount(req.get_param_value("after"), after);
        }
        sendJson(res, 200,
                 {{"entries", entries}, {"next_after", rows.empty() ? after : rows.back().id}});
    });

    api.addRoute(
        "GET", "/api/v1/audit.csv", [](const httplib::Request& req, httplib::Response& res) {
            std::vector<AuditRow> rows;
            if (!fetch(req, res, kCsvDefaultLimit, kCsvMaxLimit, rows)) {
                return;
            }
            std::string csv =
                "id,at,actor,via,action,target,parameters,result,client,actor_checked\r\n";
            for (const auto& r : rows) {
                // The id and the last column skip csvCell because digits and true/false never need
                // quoting. The parameters go out as the stored text, without the parsing that
                // entryJson does.
                csv += std::to_string(r.id) + "," + csvCell(r.at) + "," + csvCell(r.actor) + "," +
                       csvCell(r.via) + "," + csvCell(r.action) + "," + csvCell(r.target) + "," +
                       csvCell(r.parameters) + "," + csvCell(r.result) + "," + csvCell(r.client) +
                       "," + (r.actorChecked ? "true" : "false") + "\r\n";
            }
            // CSV has no field for the next position, so it goes in a header. With no rows the
            // header is left out, and the client keeps the `after` it had.
            if (!rows.empty()) {
                res.set_header("X-Next-After", std::to_string(rows.back().id));
            }
            res.set_header("Content-Disposition", "attachment; filename=\"audit.csv\"");
            res.set_content(csv, "text/csv; charset=utf-8");
        });
}

}  // namespace qztacc
