// Users, tokens, sessions and the audit trail of qztd against real parts:
// qztsim, qztd with an SQLite (or PostgreSQL) store, `qztd user`, a mosquitto
// broker for the MQTT commands and an HTTPS set-up with a certificate made
// here by the openssl program.
#include <gtest/gtest.h>
#include <httplib.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "accounts/sql.h"
#include "collector_support.h"
#include "harness.h"
#include "routes.h"

using namespace gwtest;
using nlohmann::json;

namespace {

// Runs qztd against a simulated controller and judges it by its replies, by the simulator's trace
// of the commands that arrived, and by the audit rows. startSite writes the configuration, creates
// users and tokens with the command line, and then starts the service; the order matters, as the
// command reads that configuration. The tests send requests with a bearer token, or with the
// cookie and CSRF token that signIn returns. What the databases hold is read with their own client
// libraries, and one test uses the accounts' SQL layer without a service.
const std::string kServiceToken = "service-token-for-the-tests";
// Shared by the users the tests add, so one string serves to sign in as anyone and to search logs
// and stores for a leaked password.
const std::string kPassword = "correct horse battery";

// Password hashing kept cheap here; the defaults are the strong ones.
const char kCheapHashing[] = "[accounts]\nhash_passes = 1\nhash_memory_kib = 64\n";

// A status of 0 means that no reply arrived. header() gives an empty string for a header that is
// absent, so a check on its content fails instead of crashing.
struct Reply {
    int status = 0;
    json body;
    std::string text;
    httplib::Headers headers;
    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? "" : it->second;
    }
};

// Each call uses a client of its own, so no cookie or connection carries over and the credentials
// are exactly the given headers. A method other than GET, DELETE or POST goes out as PUT, and a
// body given with GET or DELETE is not sent.
Reply send(int port, const std::string& method, const std::string& path,
           const std::string& body = "", const httplib::Headers& headers = {}) {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(20, 0);
    Reply reply;
    if (path == "/api/v1/records/stream") {
        // The stream never ends by itself: its status is enough.
        client.Get(
            path.c_str(), headers,
            [&](const httplib::Response& head) {
                // The status is taken from the head, before any content. Returning false on 200
                // cancels the request at once; a refusal is read on until its first content, which
                // the second handler rejects. In both cases text and body stay empty.
                reply.status = head.status;
                return head.status != 200;
            },
            [](const char*, size_t) { return false; });
        return reply;
    }
    httplib::Result r = method == "GET"      ? client.Get(path.c_str(), headers)
                        : method == "DELETE" ? client.Delete(path.c_str(), headers)
                        : method == "POST"
                            ? client.Post(path.c_str(), headers, body, "application/json")
                            : client.Put(path.c_str(), headers, body, "application/json");
    // Without a reply the status stays 0, which the route test tells apart from a handler's own
    // answer.
    if (!r) {
        return reply;
    }
    reply.status = r->status;
    reply.text = r->body;
    // With exceptions turned off, a body that is not JSON, such as the CSV export, gives a
    // discarded value instead of a throw. The raw bytes are in text.
    reply.body = json::parse(r->body, nullptr, false);
    reply.headers = r->headers;
    return reply;
}

// `qztd user --config CONFIG ARGS` with `input` on stdin; the exit status,
// stdout and stderr together in `output`.
int qztdUser(const TempDir& dir, const std::string& args, const std::string& input,
             std::string& output) {
    // The input and output files have fixed names in dir and are overwritten, so two calls on the
    // same directory must not overlap. The arguments pass through a shell, which is why a caller
    // can quote a name with a space in it.
    writeFile(dir.file("user.in"), input);
    // setsid: no controlling terminal, as under a service manager.
    const std::string command = "setsid -w " + std::string(QZTD_PATH) + " user --config " +
                                dir.file("qztd.toml") + " " + args + " < " + dir.file("user.in") +
                                " > " + dir.file("user.out") + " 2>&1";
    // setsid -w waits for the program and hands on its exit status. std::system returns a wait
    // status, which has to be unpacked; a command ended by a signal gives -1, which no test
    // expects.
    const int status = std::system(command.c_str());
    output = readFile(dir.file("user.out"));
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void addUser(const TempDir& dir, const std::string& name, const std::string& role) {
    std::string out;
    // The password goes in on stdin with a line end. A failure is fatal only to this helper, so
    // the calling test goes on and fails later at whatever needs the user.
    ASSERT_EQ(qztdUser(dir, "add " + name + " --role " + role + " --password-stdin",
                       kPassword + "\n", out),
              0)
        << out;
}

struct IssuedToken {
    std::string id;
    std::string token;
};

IssuedToken issueToken(const TempDir& dir, const std::string& name,
                       const std::string& expires = "") {
    std::string out;
    EXPECT_EQ(
        qztdUser(dir, "token " + name + (expires.empty() ? "" : " --expires " + expires), "", out),
        0)
        << out;
    std::smatch m;
    IssuedToken t;
    // Expects a line "id HEX" followed directly by a line "token qztd_HEX". If the output looks
    // different, both strings stay empty and the caller goes on.
    if (std::regex_search(out, m, std::regex("id ([0-9a-f]+)\ntoken (qztd_[0-9a-f_]+)\n"))) {
        t.id = m[1];
        t.token = m[2];
    }
    return t;
}

httplib::Headers bearer(const std::string& token) {
    return {{"Authorization", "Bearer " + token}};
}

// headers() sends the cookie together with the CSRF token, which a changing request needs. Tests
// that want the refusal send the cookie alone.
struct Session {
    std::string cookie;  // "qztd_session=..."
    std::string csrf;
    httplib::Headers headers() const { return {{"Cookie", cookie}, {"X-CSRF-Token", csrf}}; }
};

Reply signInReply(int port, const std::string& user, const std::string& password,
                  const std::string& forwardedFor = "") {
    httplib::Headers h;
    if (!forwardedFor.empty()) {
        h.emplace("X-Forwarded-For", forwardedFor);
    }
    return send(port, "POST", "/api/v1/session",
                json{{"user", user}, {"password", password}}.dump(), h);
}

Session signIn(int port, const std::string& user) {
    Reply r = signInReply(port, user, kPassword);
    EXPECT_EQ(r.status, 200) << r.text;
    Session s;
    // Keeps the name and value and drops the attributes, as a browser does when it sends a cookie
    // back: "qztd_session=abc; HttpOnly" becomes "qztd_session=abc".
    s.cookie = r.header("Set-Cookie").substr(0, r.header("Set-Cookie").find(';'));
    s.csrf = r.body.value("csrf", "");
    return s;
}

std::string count(const std::string& text, const std::string& what) {
    size_t n = 0;
    // The search moves on by one character, so overlapping hits count too: "aa" is found twice in
    // "aaa". The number is returned as text, which lets a caller use an empty string for "not
    // counted".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return std::to_string(n);
}

// The query is added after the limit, so it must begin with "&". The limit of 1000 holds the whole
// trail of a test in one page. Rows come oldest first, and which ones come depends on the token's
// user.
json auditRows(int port, const std::string& token, const std::string& query = "") {
    Reply r = send(port, "GET", "/api/v1/audit?limit=1000" + query, "", bearer(token));
    EXPECT_EQ(r.status, 200) << r.text;
    return r.body["entries"];
}

// A site: the simulator, qztd with the given extra sections, and the users
// vera (viewer), otto (operator) and ada (admin) with a token each.
class Accounts : public ::testing::Test {
protected:
    // The sections come before the hashing settings, which open a table of their own, so a caller
    // may leave a table such as [http] open but must end with a line break. With withUsers false,
    // no user is made and tokens stays empty.
    void startSite(const std::string& sections, bool withUsers = true) {
        sim = std::make_unique<Simulator>(dir);
        config = configText(dir, *sim, sections + kCheapHashing);
        writeFile(dir.file("qztd.toml"), config);
        if (withUsers) {
            addUser(dir, "vera", "viewer");
            addUser(dir, "otto", "operator");
            addUser(dir, "ada", "admin");
            for (const char* name : {"vera", "otto", "ada"}) {
                tokens[name] = issueToken(dir, name).token;
            }
        }
        // Started after the users exist, so the tokens were issued by another process and the
        // service has to find them in the store.
        qztd = std::make_unique<Qztd>(dir, config);
        port = qztd->httpPort();
        ASSERT_GT(port, 0) << qztd->log();
    }

    // Members are destroyed in reverse order: qztd goes first, then the simulator, and the
    // directory both use goes last.
    TempDir dir;
    std::unique_ptr<Simulator> sim;
    std::unique_ptr<Qztd> qztd;
    std::string config;
    int port = 0;
    std::map<std::string, std::string> tokens;
};

// Leaves the [http] table open, so a test can append further keys of that table directly. Port 0
// lets the system pick a free one, which startSite then asks for.
const std::string kHttp = "[http]\nlisten = \"127.0.0.1:0\"\n";

}  // namespace

// Every route of the role table against every kind of credential: the
// status each must get, and no command reaching the controller or board
// unless the role allows it.  Each command that went through has exactly one
// audit row naming its actor.
TEST_F(Accounts, EveryRouteAnswersEveryCredentialAsItsRoleSays) {
    const std::string tariffs = dir.file("tariffs");
    mkdir(tariffs.c_str(), 0700);
    writeFile(tariffs + "/hourly.toml", "mode = 1\n");
    // The service token is given the viewer role, so it must pass on reading routes and be refused
    // on commands.
    startSite(kHttp + "token = \"" + kServiceToken + "\"\ntoken_role = \"viewer\"\ntariffs = \"" +
              tariffs + "\"\n");
    // Expired, revoked and disabled credentials.
    const IssuedToken expired = issueToken(dir, "otto", "1s");
    const IssuedToken revoked = issueToken(dir, "otto");
    std::string out;
    ASSERT_EQ(qztdUser(dir, "revoke otto " + revoked.id, "", out), 0) << out;
    addUser(dir, "dora", "operator");
    const IssuedToken doraToken = issueToken(dir, "dora");
    const Session doraSession = signIn(port, "dora");
    // Used once while dora is still enabled, so the later refusal of this session comes from
    // disabling her and not from a sign-in that never worked.
    ASSERT_EQ(send(port, "GET", "/api/v1/devices", "", {{"Cookie", doraSession.cookie}}).status,
              200);
    ASSERT_EQ(qztdUser(dir, "disable dora", "", out), 0) << out;
    std::this_thread::sleep_for(1100ms);  // the 1 s token has expired

    // None and Invalid lead to the same expected status below. The two cookie kinds differ from
    // Valid only when the request changes something, as a GET needs neither the CSRF token nor a
    // matching origin.
    enum class Kind { None, Invalid, Valid, CookieNoCsrf, CookieOtherOrigin };
    // headers is a function and not a value because otto's session is replaced during the test: it
    // is called for each request and reads the session that is current then.
    struct Credential {
        std::string name;
        Kind kind;
        qztgw::Role role;
        std::function<httplib::Headers()> headers;
        bool cookie = false;
    };
    Session otto = signIn(port, "otto");
    const std::vector<Credential> credentials = {
        {"none", Kind::None, qztgw::Role::Public, [] { return httplib::Headers{}; }},
        {"bad token", Kind::Invalid, qztgw::Role::Public,
         [] { return bearer("qztd_0123456789abcdef_" + std::string(64, '0')); }},
        {"bad service token", Kind::Invalid, qztgw::Role::Public,
         [] { return bearer(kServiceToken + "x"); }},
        {"expired token", Kind::Invalid, qztgw::Role::Public,
         [&] { return bearer(expired.token); }},
        {"revoked token", Kind::Invalid, qztgw::Role::Public,
         [&] { return bearer(revoked.token); }},
        {"disabled user's token", Kind::Invalid, qztgw::Role::Public,
         [&] { return bearer(doraToken.token); }},
        {"disabled user's cookie", Kind::None, qztgw::Role::Public,
         [&] { return doraSession.headers(); }},
        {"service token (viewer)", Kind::Valid, qztgw::Role::Viewer,
         [] { return bearer(kServiceToken); }},
        {"viewer token", Kind::Valid, qztgw::Role::Viewer, [&] { return bearer(tokens["vera"]); }},
        {"operator token", Kind::Valid, qztgw::Role::Operator,
         [&] { return bearer(tokens["otto"]); }},
        {"admin token", Kind::Valid, qztgw::Role::Admin, [&] { return bearer(tokens["ada"]); }},
        {"operator cookie", Kind::Valid, qztgw::Role::Operator, [&] { return otto.headers(); },
         true},
        {"operator cookie without CSRF token", Kind::CookieNoCsrf, qztgw::Role::Operator,
         [&] {
             return httplib::Headers{{"Cookie", otto.cookie}};
         },
         true},
        {"operator cookie from another origin", Kind::CookieOtherOrigin, qztgw::Role::Operator,
         [&] {
             auto h = otto.headers();
             h.emplace("Origin", "http://elsewhere.example");
             return h;
         },
         true},
    };
    // traced is the text the simulator writes when the command has arrived. Counting it before and
    // after a request shows whether the command got through, whatever the reply said.
    struct Command {
        const char* body;
        const char* traced;
    };
    // The keys are spelled like the route table's method and path. A route that is not listed gets
    // "{}" as its body and is judged by its status alone.
    const std::map<std::string, Command> commands = {
        {"POST /api/v1/devices/{name}/barrier", {R"({"action":"open"})", "open the barrier"}},
        {"POST /api/v1/devices/{name}/voice", {R"({"prompt":7})", "voice"}},
        {"PUT /api/v1/devices/{name}/clock", {R"({"time":"2024-05-06T10:00:00"})", "clock set to"}},
        {"PUT /api/v1/boards/{name}/text", {R"({"text":"hello"})", "shows \""}},
    };
    std::map<std::string, int> allowedCommands;  // actor -> barrier opens that went through
    // Adds up the openings that the roles allowed. The total is compared at the end with the
    // simulator's trace and with the number of audit rows.
    int barriersAllowed = 0;

    for (const auto& c : credentials) {
        // Sign-out last: it ends the cookie's session.
        std::vector<qztgw::RouteRole> routes = qztgw::routeRoles();
        std::stable_partition(routes.begin(), routes.end(), [](const qztgw::RouteRole& r) {
            return std::string(r.method) + " " + r.path != "DELETE /api/v1/session";
        });
        for (const auto& route : routes) {
            const std::string key = std::string(route.method) + " " + route.path;
            std::string path = route.path;
            // The devices, boards and tariffs of the site get their real names. The general
            // pattern must come last, since it would turn their {name} into x as well; a route
            // that answers 404 for x still counts as not refused.
            path = std::regex_replace(path, std::regex(R"(/devices/\{name\})"), "/devices/lane-1");
            path = std::regex_replace(path, std::regex(R"(/boards/\{name\})"), "/boards/entry");
            path = std::regex_replace(path, std::regex(R"(/tariffs/\{name\})"), "/tariffs/hourly");
            path = std::regex_replace(path, std::regex(R"(\{[a-z_]+\})"), "x");
            const bool changing = std::string(route.method) != "GET";
            auto command = commands.find(key);
            const std::string body = command != commands.end() ? command->second.body : "{}";

            // The status the route must answer: 0 means "not refused" (any
            // status but 401 and 403, the handler's own answer).
            const bool valid = c.kind == Kind::Valid || c.kind == Kind::CookieNoCsrf ||
                               c.kind == Kind::CookieOtherOrigin;
            int expected = 0;
            // Tested before the role, because a changing request with a bare or foreign cookie is
            // refused even on a public route such as signing out. A GET with the same cookie falls
            // through and is judged by the operator role.
            if (changing && (c.kind == Kind::CookieNoCsrf || c.kind == Kind::CookieOtherOrigin)) {
                expected = 403;
            } else if (route.role == qztgw::Role::Public) {
                // Public, yet it answers 401 when nobody is signed in, so it needs a case of its
                // own.
                if (key == "GET /api/v1/session") {
                    expected = valid ? 200 : 401;
                }
            } else if (!valid) {
                // 401 means that the credential names nobody; 403, below, means that it names
                // someone whose role is too low. A viewer token on the barrier route therefore
                // expects 403, and a revoked token 401.
                expected = 401;
            } else if (!qztgw::roleAllows(c.role, route.role)) {
                expected = 403;
            }
            const std::string traced = command != commands.end() ? command->second.traced : "";
            const std::string before = traced.empty() ? "" : count(sim->trace(), traced);
            Reply r = send(port, route.method, path, body, c.headers());
            const std::string where = c.name + ": " + key + " -> " + std::to_string(r.status);
            if (expected == 0) {
                // Needed because 0, the mark for no reply at all, would pass the two checks after
                // it.
                EXPECT_NE(r.status, 0) << where;
                EXPECT_NE(r.status, 401) << where << " " << r.text;
                EXPECT_NE(r.status, 403) << where << " " << r.text;
            } else {
                EXPECT_EQ(r.status, expected) << where << " " << r.text;
            }
            if (!traced.empty()) {
                if (expected == 0) {
                    EXPECT_EQ(r.status, 200) << where << " " << r.text;
                    // The trace may show the command only after the reply, so this waits for up to
                    // 3 seconds. A refused command is compared at once, and one that arrives late
                    // is caught by the total after the loop.
                    EXPECT_TRUE(
                        waitUntil([&] { return count(sim->trace(), traced) != before; }, 3s))
                        << where << ": not carried out";
                    if (key == "POST /api/v1/devices/{name}/barrier") {
                        ++barriersAllowed;
                    }
                } else {
                    EXPECT_EQ(count(sim->trace(), traced), before) << where << ": sent anyway";
                }
            }
            // Of the three rows that use otto's cookie, only the one with the CSRF token and no
            // foreign origin really signs out. The other two are refused with 403 and leave the
            // session alive.
            if (key == "DELETE /api/v1/session" && c.cookie && expected == 0) {
                otto = signIn(port, "otto");  // signed out: a new session for the next rows
            }
        }
    }
    // Nothing refused arrived late, and every barrier that opened has its row.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(count(sim->trace(), "open the barrier"), std::to_string(barriersAllowed));
    json rows = auditRows(port, tokens["ada"], "&action=device.barrier");
    ASSERT_EQ(rows.size(), static_cast<size_t>(barriersAllowed));
    std::map<std::string, int> byActor;
    for (const auto& row : rows) {
        // Actor and path are joined into one key, so otto's token (otto/http) and otto's cookie
        // (otto/dashboard) are counted apart although both name the same user.
        ++byActor[row["actor"].get<std::string>() + "/" + row["via"].get<std::string>()];
        EXPECT_EQ(row["target"], "lane-1");
        EXPECT_EQ(row["parameters"]["action"], "open");
        EXPECT_EQ(row["result"], "ok");
        EXPECT_EQ(row["client"], "127.0.0.1");
        EXPECT_EQ(row["actor_checked"], true);
    }
    // The operator's and admin's tokens and the operator's cookie (once).
    const std::map<std::string, int> expectedActors = {
        {"otto/http", 1}, {"ada/http", 1}, {"otto/dashboard", 1}};
    EXPECT_EQ(byActor, expectedActors);
}

// Five failed sign-ins within a minute lock the user (from any address) and
// the client address (for any user), even with the right password: 429 with
// Retry-After.  X-Forwarded-For counts only from a trusted proxy.
TEST_F(Accounts, RepeatedFailuresLockTheUserAndTheAddress) {
    // With the test's own address listed as a proxy, X-Forwarded-For decides the client address,
    // so one process can play many clients.
    startSite(kHttp + "trusted_proxies = [\"127.0.0.1\"]\n");
    // The user: five failures from five addresses.
    for (int i = 0; i < 5; ++i) {
        // The five addresses differ, so each has a single failure and only the user reaches the
        // limit.
        Reply r =
            signInReply(port, "otto", "not-the-password-42", "192.0.2." + std::to_string(10 + i));
        EXPECT_EQ(r.status, 401) << r.text;
        EXPECT_EQ(r.body["reason"], "wrong user name or password");
    }
    Reply locked = signInReply(port, "otto", kPassword, "192.0.2.99");
    EXPECT_EQ(locked.status, 429) << locked.text;
    const int wait = std::atoi(locked.header("Retry-After").c_str());
    // The remaining time is at most the full minute and may have lost some seconds since the
    // failures. A missing header reads as 0 and fails here.
    EXPECT_GE(wait, 50);
    EXPECT_LE(wait, 60);
    // The same address as the refused try: being turned away for otto's lock did not lock the
    // address for others.
    EXPECT_EQ(signInReply(port, "vera", kPassword, "192.0.2.99").status, 200);

    // The address: five failures of five names from one address.
    for (const char* name : {"a", "b", "c", "vera", "nobody"}) {
        // One failure for each name, so no user is locked by this round, only the address. Names
        // that do not exist get the same 401 as vera, so the reply does not tell which users
        // exist.
        EXPECT_EQ(signInReply(port, name, "not-the-password-42", "198.51.100.7").status, 401);
    }
    EXPECT_EQ(signInReply(port, "ada", kPassword, "198.51.100.7").status, 429);
    // ada gets in from another address, which shows that the refusal just before came from the
    // address and not from the user.
    EXPECT_EQ(signInReply(port, "ada", kPassword, "198.51.100.8").status, 200);

    // A disabled user's sign-in reads as a wrong password.
    std::string out;
    ASSERT_EQ(qztdUser(dir, "disable vera", "", out), 0);
    Reply disabled = signInReply(port, "vera", kPassword, "203.0.113.1");
    EXPECT_EQ(disabled.status, 401);
    EXPECT_EQ(disabled.body["reason"], "wrong user name or password");

    // Every try is in the trail with the address it came from; the log
    // names the failures, never a password.
    json rows = auditRows(port, tokens["ada"], "&action=session.signin");
    int failed = 0;
    int refused = 0;
    for (const auto& row : rows) {
        const std::string result = row["result"];
        // rfind with position 0 finds the text only at the very start, so it works as a prefix
        // test.
        failed += result.rfind("failed", 0) == 0 ? 1 : 0;
        refused += result.rfind("refused", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(failed, 11);
    EXPECT_EQ(refused, 2);
    EXPECT_EQ(rows[0]["client"], "192.0.2.10");
    EXPECT_EQ(rows[0]["via"], "dashboard");
    // The row holds no parameters at all, so a typed password cannot end up in the trail through
    // them.
    EXPECT_EQ(rows[0]["parameters"], json::object());
    const std::string log = qztd->log();
    EXPECT_NE(log.find("failed sign-in of \"otto\" from 192.0.2.10"), std::string::npos) << log;
    EXPECT_EQ(log.find("not-the-password-42"), std::string::npos);
    EXPECT_EQ(log.find(kPassword), std::string::npos);
}

// The session: the cookie's attributes, who is signed in, sign-out, and a
// session ended at once by disable and by a new password; idle and absolute
// timeouts end it too.
TEST_F(Accounts, SessionsEndBySignOutDisableNewPasswordAndTimeouts) {
    // Both limits are kept short so that the test can wait them out. In return, a session must be
    // used within 3 seconds of its sign-in wherever 200 is expected.
    startSite(kHttp + "session_idle = \"3s\"\nsession_lifetime = \"5s\"\n");
    Reply r = signInReply(port, "otto", kPassword);
    ASSERT_EQ(r.status, 200) << r.text;
    const std::string setCookie = r.header("Set-Cookie");
    for (const char* attribute : {"qztd_session=", "HttpOnly", "SameSite=Strict", "Path=/"}) {
        EXPECT_NE(setCookie.find(attribute), std::string::npos) << setCookie;
    }
    EXPECT_EQ(setCookie.find("Secure"), std::string::npos) << "no TLS here: " << setCookie;
    EXPECT_EQ(r.body["user"], "otto");
    EXPECT_EQ(r.body["role"], "operator");
    Session s = signIn(port, "otto");
    Reply who = send(port, "GET", "/api/v1/session", "", {{"Cookie", s.cookie}});
    EXPECT_EQ(who.body["user"], "otto");
    // Asking for the session returns the CSRF token issued at sign-in, so a page that was loaded
    // again can go on sending changes.
    EXPECT_EQ(who.body["csrf"], s.csrf);

    ASSERT_EQ(send(port, "DELETE", "/api/v1/session", "", s.headers()).status, 200);
    // A GET needs no CSRF token, so this 401 can only come from the session that ended.
    EXPECT_EQ(send(port, "GET", "/api/v1/devices", "", s.headers()).status, 401);

    std::string out;
    s = signIn(port, "otto");
    // Setting the same password again also ends the session, and it leaves kPassword valid for the
    // sign-ins that follow.
    ASSERT_EQ(qztdUser(dir, "passwd otto --password-stdin", kPassword + "\n", out), 0) << out;
    EXPECT_EQ(send(port, "GET", "/api/v1/devices", "", s.headers()).status, 401);

    // Disable ends the session and the token; enable gives neither back.
    s = signIn(port, "otto");
    // Shows that the token worked until now, so the 401 after the disable has that as its cause.
    ASSERT_EQ(send(port, "GET", "/api/v1/devices", "", bearer(tokens["otto"])).status, 200);
    ASSERT_EQ(qztdUser(dir, "disable otto", "", out), 0) << out;
    EXPECT_EQ(send(port, "GET", "/api/v1/devices", "", s.headers()).status, 401);
    EXPECT_EQ(send(port, "GET", "/api/v1/devices", "", bearer(tokens["otto"])).status, 401);
    ASSERT_EQ(qztdUser(dir, "enable otto", "", out), 0) << out;
    EXPECT_EQ(send(port, "GET", "/api/v1/devices", "", bearer(tokens["otto"])).status, 401);

    // Idle: a session left alone for 3 s ends.
    s = signIn(port, "otto");
    std::this_thread::sleep_for(3500ms);
    EXPECT_EQ(send(port, "GET", "/api/v1/devices", "", s.headers()).status, 401);
    // Lifetime: in use every half second, it lives past the idle limit and
    // still ends at 5 s (judged with half a second's margin either way).
    s = signIn(port, "otto");
    const auto signedIn = std::chrono::steady_clock::now();
    bool pastIdle = false;
    // 14 rounds of half a second take at least 7 seconds and so reach past the lifetime of 5. Each
    // request also counts as use, which keeps the idle limit of 3 seconds from ending the session
    // first.
    for (int i = 0; i < 14; ++i) {
        std::this_thread::sleep_for(500ms);
        const double age =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - signedIn).count();
        const int status = send(port, "GET", "/api/v1/devices", "", s.headers()).status;
        if (age < 4.5) {
            EXPECT_EQ(status, 200) << age;
            // Records that a reply was good after more than 3.5 seconds. Without it, a slow
            // machine could miss the stretch between 3.5 and 4.5 seconds and the test would pass
            // without showing that use extends a session.
            pastIdle = pastIdle || (status == 200 && age > 3.5);
        } else if (age > 5.5) {
            EXPECT_EQ(status, 401) << age;
        }
    }
    EXPECT_TRUE(pastIdle);
}

// An open event stream ends once its credentials no longer pass: a token
// revoked (sent as ?token=), a session signed out, a user disabled.  Checked
// again every keep-alive period (1 s here); a valid stream stays open.
TEST_F(Accounts, EventStreamsEndWithTheirCredentials) {
    startSite(kHttp + "stream_keepalive = 1\n");
    std::string out;
    // Each case withdraws the credential of a different user, so ending one stream cannot end the
    // next one's credentials.
    const IssuedToken veraToken = issueToken(dir, "vera");
    const Session otto = signIn(port, "otto");
    const Session ada = signIn(port, "ada");
    // The credential is either the query with its token or the cookie, and the other stays empty.
    // withdraw is run while the stream is open.
    struct Case {
        const char* name;
        std::string query;
        std::string cookie;
        std::function<void()> withdraw;
    };
    const Case cases[] = {
        {"revoked token", "?token=" + veraToken.token, "",
         [&] { ASSERT_EQ(qztdUser(dir, "revoke vera " + veraToken.id, "", out), 0) << out; }},
        {"signed-out session", "", otto.cookie,
         [&] {
             ASSERT_EQ(send(port, "DELETE", "/api/v1/session", "", otto.headers()).status, 200);
         }},
        {"disabled user", "", ada.cookie,
         [&] { ASSERT_EQ(qztdUser(dir, "disable ada", "", out), 0) << out; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        httplib::Headers headers;
        if (!c.cookie.empty()) {
            headers.emplace("Cookie", c.cookie);
        }
        // The reader thread writes status and ended while the test reads them, and giveUp goes the
        // other way, hence the atomics.
        std::atomic<int> status{0};
        std::atomic<bool> ended{false};
        std::atomic<bool> giveUp{false};  // a stream that never ends stops at its next comment
        std::thread reader([&] {
            httplib::Client client("127.0.0.1", port);
            client.set_read_timeout(20, 0);
            client.Get(("/api/v1/records/stream" + c.query).c_str(), headers,
                       [&](const httplib::Response& head) {
                           status = head.status;
                           return true;
                       },
                       [&](const char*, size_t) { return !giveUp; });
            ended = true;
        });
        std::this_thread::sleep_for(2500ms);  // two checks passed
        // From here to the join, the loop uses EXPECT and not ASSERT: returning early would
        // destroy a running thread, which ends the program. An ASSERT inside withdraw leaves only
        // that lambda.
        EXPECT_EQ(status, 200);
        EXPECT_FALSE(ended);
        c.withdraw();
        // The limit allows for several keep-alive periods and is shorter than the reader's timeout
        // of 20 seconds, so a stream that stalls fails here first.
        const auto deadline = std::chrono::steady_clock::now() + 8s;
        while (!ended && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(100ms);
        }
        EXPECT_TRUE(ended);
        // Must be set before the join. If the stream is still open, the reader stops at the next
        // data it receives, and without the flag the join could wait for as long as data keeps
        // coming.
        giveUp = true;
        reader.join();
    }
}

// `qztd user`: each action's output and exit status, the refusals with
// their reasons, and nothing secret in the list.
TEST_F(Accounts, UserCommandsAnswerAndRefuseWithReasons) {
    // No service runs in this test: the command does its work on the store by itself. The
    // simulator is there because the configuration needs its addresses.
    Simulator sim(dir);
    writeFile(dir.file("qztd.toml"), configText(dir, sim, kHttp + kCheapHashing));
    struct Case {
        std::string args;
        std::string input;
        int status;
        std::string says;
    };
    // The order counts: the first case creates ann, the second needs her to exist, and the later
    // ones use her name. bob is refused each time for another reason. A refusal ends with status
    // 2.
    const std::vector<Case> cases = {
        {"add ann --role operator --password-stdin", kPassword + "\n", 0, "added ann (operator)"},
        {"add ann --role viewer --password-stdin", kPassword + "\n", 2, "exists already"},
        {"add bob --role boss --password-stdin", kPassword + "\n", 2, "viewer, operator or admin"},
        {"add bob --role viewer --password-stdin", "short\n", 2, "at least 8 characters"},
        {"add bob --role viewer --password-stdin", "", 2, "no password on stdin"},
        {"add service --role admin --password-stdin", kPassword + "\n", 2, "user name"},
        {"add \"b b\" --role admin --password-stdin", kPassword + "\n", 2, "user name"},
        {"add bob --role viewer", "", 2, "use --password-stdin"},
        {"passwd nobody --password-stdin", kPassword + "\n", 2, "no user named nobody"},
        {"disable nobody", "", 2, "no user named nobody"},
        {"token nobody", "", 2, "no user named nobody"},
        {"token ann --expires soon", "", 2, "--expires"},
        {"revoke ann 0123456789abcdef", "", 2, "no token 0123456789abcdef"},
        {"frobnicate", "", 2, ""},
        {"list", "", 0, "ann"},
    };
    for (const auto& c : cases) {
        std::string out;
        EXPECT_EQ(qztdUser(dir, c.args, c.input, out), c.status) << c.args << ": " << out;
        // An empty text is found in any output, so the unknown action is judged by its exit status
        // alone.
        EXPECT_NE(out.find(c.says), std::string::npos) << c.args << ": " << out;
    }
    const IssuedToken t = issueToken(dir, "ann", "12h");
    ASSERT_FALSE(t.token.empty());
    std::string list;
    ASSERT_EQ(qztdUser(dir, "list", "", list), 0);
    // The id is shown because revoke needs it. The token itself is printed only when it is issued.
    EXPECT_NE(list.find(t.id), std::string::npos) << list;
    EXPECT_EQ(list.find(t.token), std::string::npos);
    EXPECT_EQ(list.find("argon2"), std::string::npos);
    std::string out;
    EXPECT_EQ(qztdUser(dir, "revoke ann " + t.id, "", out), 0) << out;
    ASSERT_EQ(qztdUser(dir, "list", "", list), 0);
    EXPECT_EQ(list.find(t.id), std::string::npos) << list;
    // Revoking a second time is refused like an unknown id, so a script can tell that nothing was
    // revoked.
    EXPECT_EQ(qztdUser(dir, "revoke ann " + t.id, "", out), 2) << out;
}

namespace {

// What a store holds of the accounts, read with the database's own client
// library: every column of users and tokens, every cell of the audit.
struct StoreView {
    std::vector<std::string> hashes;
    std::string everything;  // all the text of users, tokens, sessions and audit
    // Both errors stay empty when the statement succeeds, and the test's search for "append-only"
    // then fails.
    std::string updateError;
    std::string deleteError;
};

StoreView readSqlite(const std::string& path) {
    StoreView view;
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    // Runs one query and calls row for each result row. Text from sqlite3_column_text is valid
    // only until the next step, so the callbacks copy what they need.
    auto each = [&](const char* sql, const std::function<void(sqlite3_stmt*)>& row) {
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            row(stmt);
        }
        sqlite3_finalize(stmt);
    };
    each("SELECT password_hash FROM users ORDER BY name", [&](sqlite3_stmt* s) {
        view.hashes.push_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
    });
    for (const char* table : {"users", "tokens", "sessions", "audit"}) {
        each((std::string("SELECT * FROM ") + table).c_str(), [&](sqlite3_stmt* s) {
            for (int c = 0; c < sqlite3_column_count(s); ++c) {
                const unsigned char* t = sqlite3_column_text(s, c);
                // A NULL column gives a null pointer, which must not be appended to a string. The
                // separator added after each cell keeps two neighbours from forming a match
                // together.
                view.everything += (t != nullptr ? reinterpret_cast<const char*>(t) : "");
                view.everything += '|';
            }
        });
    }
    char* message = nullptr;
    // Tried only after all tables have been read, so the text collected above includes the audit
    // rows even if the change were to go through.
    if (sqlite3_exec(db, "UPDATE audit SET actor = 'someone else'", nullptr, nullptr, &message) !=
        SQLITE_OK) {
        view.updateError = message != nullptr ? message : "?";
    }
    sqlite3_free(message);
    // The old message was freed just above, so the pointer is cleared before it is used again.
    message = nullptr;
    if (sqlite3_exec(db, "DELETE FROM audit", nullptr, nullptr, &message) != SQLITE_OK) {
        view.deleteError = message != nullptr ? message : "?";
    }
    sqlite3_free(message);
    sqlite3_close(db);
    return view;
}

StoreView readPostgres(const std::string& url) {
    StoreView view;
    PGconn* conn = PQconnectdb(url.c_str());
    // Returns copies of all cells, since the values belong to the result and go with PQclear. A
    // failed statement has no rows, so it returns an empty list and puts its message in error if
    // the caller passed one.
    auto query = [&](const std::string& sql, std::string* error) {
        PGresult* r = PQexec(conn, sql.c_str());
        std::vector<std::vector<std::string>> rows;
        if (PQresultStatus(r) != PGRES_TUPLES_OK && PQresultStatus(r) != PGRES_COMMAND_OK) {
            if (error != nullptr) {
                *error = PQresultErrorMessage(r);
            }
        }
        for (int i = 0; i < PQntuples(r); ++i) {
            std::vector<std::string> row;
            for (int c = 0; c < PQnfields(r); ++c) {
                row.emplace_back(PQgetvalue(r, i, c));
            }
            rows.push_back(row);
        }
        PQclear(r);
        return rows;
    };
    for (const auto& row : query("SELECT password_hash FROM users ORDER BY name", nullptr)) {
        view.hashes.push_back(row[0]);
    }
    for (const char* table : {"users", "tokens", "sessions", "audit"}) {
        for (const auto& row : query(std::string("SELECT * FROM ") + table, nullptr)) {
            for (const auto& cell : row) {
                view.everything += cell + "|";
            }
        }
    }
    // Changes come last here too, after the tables were read.
    query("UPDATE audit SET actor = 'someone else'", &view.updateError);
    query("DELETE FROM audit", &view.deleteError);
    PQfinish(conn);
    return view;
}

}  // namespace

// In both stores: passwords only as argon2id hashes, each with its own salt
// (two users with one password have different hashes), tokens and session
// ids never in the clear, and an audit table that refuses UPDATE and DELETE.
TEST_F(Accounts, StoresKeepNoSecretAndAnAppendOnlyTrail) {
    for (const std::string backend : {"sqlite", "postgresql"}) {
        SCOPED_TRACE(backend);
        // Each backend gets a directory, a simulator and a service of its own; the fixture's
        // startSite is not used.
        TempDir site;
        qzttest::PgServer pg;
        Simulator simulator(site);
        std::string text = configText(site, simulator, kHttp + kCheapHashing);
        if (backend == "postgresql") {
            // The server is started only for its own round. Its address then replaces the SQLite
            // one in the configuration, so the rest of the test is the same for both.
            ASSERT_TRUE(pg.start()) << pg.error();
            text = std::regex_replace(text, std::regex("url = \"sqlite://[^\"]*\""),
                                      "url = \"" + pg.url() + "\"");
        }
        writeFile(site.file("qztd.toml"), text);
        // Both users get the same password, so different hashes can only come from different
        // salts.
        addUser(site, "twin-a", "operator");
        addUser(site, "twin-b", "operator");
        const IssuedToken t = issueToken(site, "twin-a");
        Qztd service(site, text);
        const int p = service.httpPort();
        Session s = signIn(p, "twin-b");
        ASSERT_EQ(send(p, "POST", "/api/v1/devices/lane-1/barrier", R"({"action":"open"})",
                       bearer(t.token))
                      .status,
                  200);
        ASSERT_EQ(send(p, "GET", "/api/v1/devices", "", s.headers()).status, 200);
        // The token belongs to an operator, so the listing holds the rows of twin-a alone and the
        // last one is the barrier command, although twin-b signed in as well.
        json rows = auditRows(p, t.token, "");
        ASSERT_FALSE(rows.empty());
        EXPECT_EQ(rows.back()["action"], "device.barrier");
        // Stopped before the store is read, so nothing is still being written to it meanwhile.
        service.stop();

        const StoreView view =
            backend == "sqlite" ? readSqlite(site.file("records.db")) : readPostgres(pg.url());
        ASSERT_EQ(view.hashes.size(), 2u);
        EXPECT_NE(view.hashes[0], view.hashes[1]);
        for (const auto& h : view.hashes) {
            EXPECT_EQ(h.rfind("$argon2id$", 0), 0u) << h;
        }
        const std::string cookieValue = s.cookie.substr(s.cookie.find('=') + 1);
        // A token is "qztd_", an id of 16 digits and "_", 22 characters in all, and then the
        // secret. Searching for the part from position 22 also finds a secret that was stored
        // without its prefix.
        for (const std::string& secret : {kPassword, t.token, t.token.substr(22), cookieValue}) {
            EXPECT_EQ(view.everything.find(secret), std::string::npos) << secret;
        }
        if (backend == "sqlite") {
            // Nor in the file's bytes (free pages and the write-ahead log included).
            for (const char* suffix : {"", "-wal", "-shm"}) {
                const std::string bytes = readFile(site.file(std::string("records.db") + suffix));
                EXPECT_EQ(bytes.find(kPassword), std::string::npos) << suffix;
                EXPECT_EQ(bytes.find(t.token), std::string::npos) << suffix;
            }
        }
        EXPECT_NE(view.updateError.find("append-only"), std::string::npos) << view.updateError;
        EXPECT_NE(view.deleteError.find("append-only"), std::string::npos) << view.deleteError;
    }
}

// The accounts' PostgreSQL connection lost inside a transaction: what
// follows fails up to the ROLLBACK instead of running, committed at once, on
// a new connection; after it the next statement connects again.
TEST(AccountsSql, ConnectionLostInATransactionFailsItToTheEnd) {
    qzttest::PgServer pg;
    ASSERT_TRUE(pg.start()) << pg.error();
    std::string error;
    auto db = qztacc::makeSqlDb(pg.url(), error);
    ASSERT_TRUE(db && db->open(error)) << error;
    ASSERT_TRUE(db->script("CREATE TABLE t (n BIGINT)", error)) << error;
    std::vector<qztacc::SqlRow> pid;
    // Asked over the connection under test, so the number names the server process that has to be
    // ended below.
    ASSERT_TRUE(db->run("SELECT pg_backend_pid()", {}, &pid, error)) << error;

    ASSERT_TRUE(db->script("BEGIN", error)) << error;
    ASSERT_TRUE(db->run("INSERT INTO t VALUES (?)", {int64_t{1}}, nullptr, error)) << error;
    // A second connection is needed to end the first one's server process from outside while its
    // transaction is open.
    PGconn* other = PQconnectdb(pg.url().c_str());
    PQclear(PQexec(other, ("SELECT pg_terminate_backend(" + pid[0][0] + ")").c_str()));
    EXPECT_FALSE(db->run("INSERT INTO t VALUES (?)", {int64_t{2}}, nullptr, error));
    // The first failed statement may be the one that notices the loss. This second one is the real
    // check: on a fresh connection it would succeed and be stored outside the transaction.
    EXPECT_FALSE(db->run("INSERT INTO t VALUES (?)", {int64_t{3}}, nullptr, error));
    EXPECT_EQ(error, "the connection to the database was lost in a transaction");
    // COMMIT has to fail as well, or the caller would believe that the first row was stored.
    EXPECT_FALSE(db->script("COMMIT", error));
    std::string ignored;
    // Its result does not matter: the server dropped the transaction along with the connection.
    // The call marks the end of the failed transaction, after which statements may run again.
    db->script("ROLLBACK", ignored);

    std::vector<qztacc::SqlRow> rows;
    ASSERT_TRUE(db->run("SELECT count(*) FROM t", {}, &rows, error)) << error;
    // No row is left: the first was rolled back by the server, and the second and third never ran.
    EXPECT_EQ(rows[0][0], "0");
    PQfinish(other);
}

// The audit listing: an admin's filters, a viewer's own rows only, paging,
// the CSV with the same rows, and bad filters refused.
TEST_F(Accounts, AuditListsFiltersAndExports) {
    startSite(kHttp);
    for (const char* who : {"otto", "ada", "otto"}) {
        ASSERT_EQ(send(port, "POST", "/api/v1/devices/lane-1/voice", R"({"prompt":3})",
                       bearer(tokens[who]))
                      .status,
                  200);
    }
    // Gives vera a row of her own, which the viewer's listing below depends on.
    signIn(port, "vera");
    json all = auditRows(port, tokens["ada"]);
    // Three user.add, three token.create (cli), three voice, one sign-in.
    ASSERT_EQ(all.size(), 10u) << all.dump(1);
    EXPECT_EQ(all[0]["via"], "cli");
    EXPECT_EQ(all[0]["actor"].get<std::string>().rfind("unix:", 0), 0u);
    EXPECT_EQ(all[0]["action"], "user.add");
    EXPECT_EQ(all[0]["parameters"]["role"], "viewer");

    // The filters combine: otto sent two of the three voice commands.
    EXPECT_EQ(auditRows(port, tokens["ada"], "&actor=otto&action=device.voice").size(), 2u);
    EXPECT_EQ(auditRows(port, tokens["ada"], "&target=lane-1").size(), 3u);
    EXPECT_EQ(auditRows(port, tokens["ada"], "&from=2000-01-01&to=2000-01-02").size(), 0u);
    EXPECT_EQ(auditRows(port, tokens["ada"], "&from=2000-01-01T00:00:00Z").size(), 10u);
    // The viewer and the operator see their own rows; another actor, none.
    for (const auto& row : auditRows(port, tokens["otto"])) {
        EXPECT_EQ(row["actor"], "otto");
    }
    // Just the two voice commands. The rows about creating otto and his token have the command
    // line's user as their actor, so they are not his.
    EXPECT_EQ(auditRows(port, tokens["otto"]).size(), 2u);
    EXPECT_EQ(auditRows(port, tokens["vera"]).size(), 1u);
    // Asking for someone else's rows does not widen a viewer's view: both conditions apply and
    // nothing is left.
    EXPECT_EQ(auditRows(port, tokens["vera"], "&actor=ada").size(), 0u);

    // Pages of 4: every row once, in order.
    std::vector<int64_t> ids;
    int64_t after = 0;
    // Ten rows in pages of four come as 4, 4 and 2, and the fourth request is empty and ends the
    // loop. The limit of ten rounds stops it if next_after did not move on.
    for (int page = 0; page < 10; ++page) {
        Reply r = send(port, "GET", "/api/v1/audit?limit=4&after=" + std::to_string(after), "",
                       bearer(tokens["ada"]));
        ASSERT_EQ(r.status, 200);
        if (r.body["entries"].empty()) {
            break;
        }
        for (const auto& e : r.body["entries"]) {
            ids.push_back(e["id"]);
        }
        // Taken from the reply and sent back as the start of the next page, so the next request
        // continues after the last row seen.
        after = r.body["next_after"];
    }
    ASSERT_EQ(ids.size(), 10u);
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));

    Reply csv =
        send(port, "GET", "/api/v1/audit.csv?action=device.voice", "", bearer(tokens["ada"]));
    ASSERT_EQ(csv.status, 200);
    EXPECT_NE(csv.header("Content-Type").find("text/csv"), std::string::npos);
    std::istringstream lines(csv.text);
    std::string line;
    std::getline(lines, line);
    // The lines end with CR LF and getline removes only the LF, so the CR is part of the expected
    // text.
    EXPECT_EQ(line, "id,at,actor,via,action,target,parameters,result,client,actor_checked\r");
    int n = 0;
    while (std::getline(lines, line)) {
        // The parameters are JSON inside a CSV field: the field is quoted and each quote in it is
        // doubled, so {"prompt":3} becomes "{""prompt"":3}".
        EXPECT_NE(line.find(",device.voice,lane-1,\"{\"\"prompt\"\":3}\",ok,127.0.0.1,true"),
                  std::string::npos)
            << line;
        ++n;
    }
    EXPECT_EQ(n, 3);

    for (const char* bad : {"from=yesterday", "to=2027-13", "after=-1", "limit=0"}) {
        // A filter that cannot be read is refused with 400 and not ignored, which would return
        // more rows than were asked for.
        EXPECT_EQ(send(port, "GET", std::string("/api/v1/audit?") + bad, "", bearer(tokens["ada"]))
                      .status,
                  400)
            << bad;
    }
    // An admin lists the users (never a hash); a token's id, never the token.
    Reply users = send(port, "GET", "/api/v1/users", "", bearer(tokens["ada"]));
    ASSERT_EQ(users.status, 200) << users.text;
    ASSERT_EQ(users.body["users"].size(), 3u);
    // The list is in order of name, so ada comes first although she was added last.
    EXPECT_EQ(users.body["users"][0]["name"], "ada");
    EXPECT_EQ(users.body["users"][0]["role"], "admin");
    EXPECT_EQ(users.body["users"][0]["tokens"].size(), 1u);
    EXPECT_EQ(users.text.find("argon2"), std::string::npos);
    EXPECT_EQ(users.text.find(tokens["ada"]), std::string::npos);

    // No route changes the trail.
    for (const char* method : {"DELETE", "PUT", "POST"}) {
        // Sent with the admin's token, so the 404 shows that the route does not exist and not that
        // a role was too low.
        EXPECT_EQ(send(port, method, "/api/v1/audit", "{}", bearer(tokens["ada"])).status, 404)
            << method;
    }
}

// MQTT commands: the row names the request's actor and says it was asserted
// by the MQTT client; every barrier the simulator opened has exactly one row.
TEST_F(Accounts, MqttCommandsAreAuditedWithTheirAssertedActor) {
    // Started before the site, because the configuration needs the broker's port.
    Broker broker(dir);
    broker.start();
    startSite(kHttp + "[mqtt]\nurl = \"mqtt://127.0.0.1:" + std::to_string(broker.port()) +
              "\"\nsite = \"test\"\n");
    // Subscribed to the replies before any request is published, so that no reply can be missed.
    MqttClient app(broker.port(), "qzt/test/replies/#");
    ASSERT_TRUE(app.connected());
    // The three requests differ in what they test: one with an actor, one without, and one with an
    // action that does not exist.
    app.publish(
        "qzt/test/requests/lane-1/barrier",
        R"({"request_id":1,"reply_to":"qzt/test/replies/r1","action":"open","actor":"mia"})");
    app.publish("qzt/test/requests/lane-1/barrier",
                R"({"request_id":2,"reply_to":"qzt/test/replies/r2","action":"open"})");
    app.publish(
        "qzt/test/requests/lane-1/barrier",
        R"({"request_id":3,"reply_to":"qzt/test/replies/r3","action":"fly","actor":"mia"})");
    // Waits for all three replies, the refusal included, so the HTTP command that follows is
    // surely the last row.
    ASSERT_TRUE(waitUntil(
        [&] {
            return !app.on("qzt/test/replies/r1").empty() &&
                   !app.on("qzt/test/replies/r2").empty() && !app.on("qzt/test/replies/r3").empty();
        },
        15s));
    ASSERT_EQ(send(port, "POST", "/api/v1/devices/lane-1/barrier", R"({"action":"open"})",
                   bearer(tokens["otto"]))
                  .status,
              200);
    json rows = auditRows(port, tokens["ada"], "&action=device.barrier");
    ASSERT_EQ(rows.size(), 3u) << rows.dump(1);  // the refused "fly" never reached the lane
    EXPECT_EQ(count(sim->trace(), "open the barrier"), "3");
    EXPECT_EQ(rows[0]["actor"], "mia");
    EXPECT_EQ(rows[0]["via"], "mqtt");
    EXPECT_EQ(rows[0]["actor_checked"], false);
    EXPECT_EQ(rows[0]["parameters"]["action"], "open");
    // The actor is moved to its own column and is not repeated among the parameters.
    EXPECT_FALSE(rows[0]["parameters"].contains("actor"));
    // A request without an actor is recorded under the name of the path it came by.
    EXPECT_EQ(rows[1]["actor"], "mqtt");
    EXPECT_EQ(rows[1]["actor_checked"], false);
    EXPECT_EQ(rows[2]["actor"], "otto");
    EXPECT_EQ(rows[2]["actor_checked"], true);
}

// HTTPS with a certificate made here: the API answers over TLS, the session
// cookie is marked Secure, and plain HTTP gets nothing.
TEST_F(Accounts, ServesHttpsWithItsCertificate) {
    const std::string cert = dir.file("cert.pem");
    const std::string key = dir.file("key.pem");
    const std::string openssl =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1"
        " -addext subjectAltName=IP:127.0.0.1 -keyout " +
        key + " -out " + cert + " > " + dir.file("openssl.out") + " 2>&1";
    ASSERT_EQ(std::system(openssl.c_str()), 0) << readFile(dir.file("openssl.out"));
    startSite(kHttp + "tls_cert = \"" + cert + "\"\ntls_key = \"" + key + "\"\n");
    EXPECT_NE(qztd->log().find("on https://127.0.0.1:"), std::string::npos);

    httplib::SSLClient tls("127.0.0.1", port);
    // The certificate signs itself, so the client takes the same file as its authority. With
    // verification on, the request fails if the service shows another certificate.
    tls.set_ca_cert_path(cert.c_str());
    tls.enable_server_certificate_verification(true);
    tls.set_read_timeout(10, 0);
    auto devices = tls.Get("/api/v1/devices", bearer(tokens["vera"]));
    ASSERT_TRUE(devices) << httplib::to_string(devices.error());
    EXPECT_EQ(devices->status, 200);
    auto session =
        tls.Post("/api/v1/session", json{{"user", "otto"}, {"password", kPassword}}.dump(),
                 "application/json");
    ASSERT_TRUE(session);
    EXPECT_EQ(session->status, 200);
    EXPECT_NE(session->get_header_value("Set-Cookie").find("; Secure"), std::string::npos);

    // The event stream too: handed over by the front, through the relay.
    std::string events;
    tls.Get("/api/v1/records/stream?after=0", bearer(tokens["vera"]),
            [&](const char* data, size_t size) {
                // The pieces are collected because the searched text may be split across two of
                // them. Returning false at the first record ends the request, which then counts as
                // cancelled, so its result is not looked at.
                events.append(data, size);
                return events.find("event: record") == std::string::npos;
            });
    EXPECT_NE(events.find("event: record"), std::string::npos) << events;

    httplib::Client plain("127.0.0.1", port);
    plain.set_read_timeout(3, 0);
    auto answer = plain.Get("/api/v1/health");
    // Either no reply or an error status is accepted, since what a TLS port sends back to plain
    // text is not fixed.
    EXPECT_TRUE(!answer || answer->status != 200);

    // The configuration names what is wrong with a TLS set-up.
    struct Case {
        std::string http;
        std::string says;
    };
    // Each entry is appended to the [http] table of an otherwise valid configuration. none.pem is
    // never created, and 33 is one more than the bits of an IPv4 address.
    const std::vector<Case> cases = {
        {"tls_cert = \"" + cert + "\"\n", "needs both tls_cert and tls_key"},
        {"tls_cert = \"" + cert + "\"\ntls_key = \"" + dir.file("none.pem") + "\"\n",
         "cannot read " + dir.file("none.pem")},
        {"token_role = \"boss\"\n", "token_role in [http] must be"},
        {"trusted_proxies = [\"10.0.0.0/33\"]\n", "trusted_proxies in [http]"},
        {"session_idle = \"soon\"\n", "session_idle in [http]"},
    };
    for (const auto& c : cases) {
        std::string output;
        // Only the configuration is checked here and no service starts; status 2 stands for a
        // configuration that was refused.
        EXPECT_EQ(qztdCheck(dir, configText(dir, *sim, kHttp + c.http), output), 2) << c.http;
        EXPECT_NE(output.find(c.says), std::string::npos) << c.http << output;
    }
}

// A correction of a zone's count is an operator's, and has its audit row.
TEST_F(Accounts, ZoneCorrectionsNeedAnOperatorAndAreAudited) {
    startSite(kHttp + "[[zone]]\nname = \"north\"\ncapacity = 10\n");
    const std::string body = R"({"occupied":7,"reason":"counted by hand"})";
    // The viewer's request is refused first. It must leave no trace, which the single audit row
    // and the old count of 0 confirm below.
    EXPECT_EQ(
        send(port, "PUT", "/api/v1/zones/north/occupancy", body, bearer(tokens["vera"])).status,
        403);
    // X-Forwarded-For from a peer not listed in trusted_proxies is ignored.
    httplib::Headers h = bearer(tokens["otto"]);
    h.emplace("X-Forwarded-For", "203.0.113.9");
    Reply r = send(port, "PUT", "/api/v1/zones/north/occupancy", body, h);
    ASSERT_EQ(r.status, 200) << r.text;
    json rows = auditRows(port, tokens["ada"], "&action=zone.occupancy");
    ASSERT_EQ(rows.size(), 1u) << rows.dump(1);
    EXPECT_EQ(rows[0]["actor"], "otto");
    EXPECT_EQ(rows[0]["via"], "http");
    EXPECT_EQ(rows[0]["target"], "north");
    EXPECT_EQ(rows[0]["parameters"]["occupied"], 7);
    // The count before the correction. It would be 7 if the viewer's refused request had been
    // carried out.
    EXPECT_EQ(rows[0]["parameters"]["before"], 0);
    EXPECT_EQ(rows[0]["parameters"]["reason"], "counted by hand");
    EXPECT_EQ(rows[0]["client"], "127.0.0.1");
}
