/*
 * Turns HTTP requests into calls on the gateway host, the boards and the event hub, and their
 * results into JSON, metrics text, SVG or an event stream. start() creates the front and the
 * streams, has routes() register the handlers, binds the address and only then begins to serve;
 * stop() takes it down in a fixed order. A request first meets the access check in the pre-routing
 * handler, which remembers the requester, and then the handler of its route. Device and board
 * commands are parsed, run and audited before the answer is written. A record stream leaves the
 * request path: its connection is handed over to the shared EventStreams object.
 */
#include "http_api.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <set>
#include <sstream>

#include "audit.h"
#include "auth.h"
#include "commands.h"
#include "console_routes.h"
#include "event_streams.h"
#include "extensions.h"
#include "health.h"
#include "http_front.h"
#include "shapes.h"
#include "tariff_page.h"
#include "tls_relay.h"
#include "web_assets.h"

namespace qztgw {

namespace {

// HTTPS connections open at once (each holds a relay thread).
constexpr size_t kMaxTlsConnections = 512;
// Rows asked of the store for one page of a stream's replay.
constexpr int kMaxLimit = 1000;
constexpr int kReplayPages = 50;  // records replayed per connection: 50 pages of 1000
constexpr size_t kMaxBody = 16 * 1024;
// Checked between pages, not between records, so the text can pass this size by up to one page
// before the replay ends.
constexpr size_t kReplayBytes = 4 * 1024 * 1024;  // a replay longer than this ends early
constexpr size_t kRequestWorkers = 48;

void sendJson(httplib::Response& res, int status, const nlohmann::json& body) {
    res.status = status;
    // Compact output with UTF-8 left as it is. The replace handler matters because names and
    // reasons may hold bytes that are not valid UTF-8: the default handler would throw, this one
    // writes the replacement character instead.
    res.set_content(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                    "application/json");
}

// How an outcome reads in the audit trail.
std::string auditResult(const Outcome& outcome) {
    return outcome.ok() ? "ok" : outcome.error + ": " + outcome.reason;
}

void sendOutcome(httplib::Response& res, const Outcome& outcome) {
    // HTTP wants a 401 to name the scheme the client should use, so the header is added here for
    // every outcome that passes through.
    if (outcome.http == 401) {
        res.set_header("WWW-Authenticate", "Bearer");
    }
    sendJson(res, outcome.http, outcome.toJson());
}

// A non-negative decimal number of at most 18 digits; false for anything else.
bool readCount(const std::string& text, int64_t& value) {
    // 18 digits stay below the int64_t limit of about 9.22e18, so std::stoll cannot overflow, and
    // the empty text it would throw on is turned away as well. "007" reads as 7; "-1", "+1" and "
    // 1" are refused. `value` is untouched on false.
    if (text.empty() || text.size() > 18 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    value = std::stoll(text);
    return true;
}

// Takes a fresh snapshot of the devices on each call and compares names exactly, case included.
bool knownDevice(GatewayHost& host, const std::string& name) {
    for (const auto& d : host.devices()) {
        if (d.name == name) {
            return true;
        }
    }
    return false;
}

// "application/json", any case, with parameters (charset) after a ';'.
bool isJsonMediaType(const std::string& header) {
    // Without a ';' find gives npos and substr keeps the whole header. "Application/JSON ;
    // charset=utf-8" becomes "Application/JSON ", loses its trailing blank below and then matches.
    std::string type = header.substr(0, header.find(';'));
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) {
        type.pop_back();
    }
    static const std::string kJson = "application/json";
    // Equal lengths keep the index into kJson in range in the loop below.
    if (type.size() != kJson.size()) {
        return false;
    }
    for (size_t i = 0; i < type.size(); ++i) {
        // The cast is needed because std::tolower is undefined for a negative char, which a header
        // byte above 127 can be.
        if (std::tolower(static_cast<unsigned char>(type[i])) != kJson[i]) {
            return false;
        }
    }
    return true;
}

// On false `refused` holds the 400 to send and `body` must not be used. On true `body` is valid
// JSON of any kind, a bare number included; its shape is left to the command parser that runs
// next.
bool parseBody(const httplib::Request& req, nlohmann::json& body, Outcome& refused) {
    // Only a JSON content type: a web page of another origin cannot send one
    // without the browser asking first (which this server never allows), so
    // no other site can make a visitor's browser open a barrier.
    if (!isJsonMediaType(req.get_header_value("Content-Type"))) {
        refused = failure(400, "send the body as Content-Type: application/json");
        return false;
    }
    // The last argument turns exceptions off: broken or empty text gives a discarded value, tested
    // below, instead of a throw out of the handler.
    body = nlohmann::json::parse(req.body, nullptr, false);
    if (body.is_discarded()) {
        refused = failure(400, "the body is not valid JSON");
        return false;
    }
    return true;
}

// Prometheus label values: backslash, double quote and line feed escaped.
std::string labelValue(const std::string& text) {
    // The name gate "A" (with its quotes) becomes gate \"A\"; unescaped, the quote would end the
    // label early and spoil the scrape.
    std::string out;
    for (char c : text) {
        if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

std::string metricsText(GatewayHost& host, EventHub& hub) {
    std::ostringstream out;
    // One snapshot serves all the device families below, so they list the same devices and agree
    // with each other within a scrape.
    const auto devices = host.devices();
    struct Family {
        const char* name;
        const char* type;
        const char* help;
        double (*value)(const DeviceState&);
    };
    // A negative value is not known: the device has no sample then.
    static const Family kFamilies[] = {
        {"qztd_records_stored_total", "counter",
         "Records of the device this collector committed to the store since it started.",
         [](const DeviceState& d) { return static_cast<double>(d.stored); }},
        {"qztd_backlog", "gauge",
         "Records waiting on the controller, as last counted by this collector; no sample when "
         "not known (a lane another collector holds).",
         [](const DeviceState& d) { return static_cast<double>(d.backlog); }},
        {"qztd_device_online", "gauge", "1 when the controller answers this collector.",
         [](const DeviceState& d) { return d.online ? 1.0 : 0.0; }},
        {"qztd_device_owned", "gauge",
         "1 when this collector holds the device, 0 when another collector does (standby).",
         [](const DeviceState& d) { return d.state == "standby" ? 0.0 : 1.0; }},
        {"qztd_exchanges_total", "counter",
         "Frames sent to the controller (each try of an exchange).",
         [](const DeviceState& d) { return static_cast<double>(d.exchanges); }},
        {"qztd_exchange_failures_total", "counter",
         "Waits for the controller's answer that ended with nothing.",
         [](const DeviceState& d) { return static_cast<double>(d.failures); }},
        {"qztd_records_lost_by_device_total", "counter",
         "Unread records removed on the controller by deletions that removed more than one "
         "(a deletion frame that arrived twice), since qztd started.",
         [](const DeviceState& d) { return static_cast<double>(d.recordsLost); }},
    };
    // Families outside, devices inside: the text format wants all samples of a metric together
    // under its HELP and TYPE lines.
    for (const auto& family : kFamilies) {
        out << "# HELP " << family.name << ' ' << family.help << '\n';
        out << "# TYPE " << family.name << ' ' << family.type << '\n';
        for (const auto& d : devices) {
            // This is what leaves out a backlog of -1; a backlog of 0 is known and is printed.
            if (family.value(d) >= 0) {
                out << family.name << "{device=\"" << labelValue(d.name) << "\"} "
                    << family.value(d) << '\n';
            }
        }
    }
    const auto inStore = host.recordsInStore();
    out << "# HELP qztd_store_records Records of the device in the store, from every collector "
           "(counted at most every 5 s).\n"
        << "# TYPE qztd_store_records gauge\n";
    // Goes by the configured devices, so a name found only in the store gets no sample, and a
    // device the store could not count is left out rather than shown as 0.
    for (const auto& d : devices) {
        auto count = inStore.find(d.name);
        if (count != inStore.end()) {
            out << "qztd_store_records{device=\"" << labelValue(d.name) << "\"} " << count->second
                << '\n';
        }
    }
    out << "# HELP qztd_device_state The device's state here: 1 for the current one of online, "
           "offline (held here, silent) and standby (held by another collector).\n"
        << "# TYPE qztd_device_state gauge\n";
    // Each device gets three samples, one per state name. A standby device gives online 0, offline
    // 0, standby 1, so a change of state moves the 1 and no series disappears.
    for (const auto& d : devices) {
        for (const char* state : {"online", "offline", "standby"}) {
            out << "qztd_device_state{device=\"" << labelValue(d.name) << "\",state=\"" << state
                << "\"} " << (d.state == state ? 1 : 0) << '\n';
        }
    }
    // A summary here is a sum and a count whose quotient is the mean. With 120 records in 4
    // commits, batch_records has sum 120 and count 4, so 30 per commit. Commit duration is also
    // divided by the batches, but the wait by the records, since each record waited on its own.
    const StoreHealth store = host.storeHealth();
    out << "# HELP qztd_store_up 1 when the store accepts records.\n"
        << "# TYPE qztd_store_up gauge\n"
        << "qztd_store_up " << (store.ok ? 1 : 0) << '\n'
        << "# HELP qztd_store_commit_seconds Duration of the store's commits (the transaction "
           "only, not the wait for it), one per batch of records, since start.\n"
        << "# TYPE qztd_store_commit_seconds summary\n"
        << "qztd_store_commit_seconds_sum " << store.commitSeconds << '\n'
        << "qztd_store_commit_seconds_count " << store.batches << '\n'
        << "# HELP qztd_store_batch_records Records per commit, since start.\n"
        << "# TYPE qztd_store_batch_records summary\n"
        << "qztd_store_batch_records_sum " << store.commits << '\n'
        << "qztd_store_batch_records_count " << store.batches << '\n'
        << "# HELP qztd_store_commit_wait_seconds Time each record waited from its hand-over to "
           "the start of the commit that held it, since start.\n"
        << "# TYPE qztd_store_commit_wait_seconds summary\n"
        << "qztd_store_commit_wait_seconds_sum " << store.waitSeconds << '\n'
        << "qztd_store_commit_wait_seconds_count " << store.commits << '\n'
        << "# HELP qztd_store_last_commit_seconds Duration of the last commit.\n"
        << "# TYPE qztd_store_last_commit_seconds gauge\n"
        << "qztd_store_last_commit_seconds " << store.lastCommitSeconds << '\n'
        << "# HELP qztd_event_streams Open record event streams.\n"
        << "# TYPE qztd_event_streams gauge\n"
        << "qztd_event_streams " << hub.subscribers() << '\n'
        << GatewayExtensions::instance().metricsText();
    // The /metrics handler appends the front's text directly to this, so the extensions' text at
    // the end must be empty or finish with a line feed.
    return out.str();
}

// The HTTP front's own counts, since qztd started.
std::string frontMetricsText(HttpFront& front) {
    std::ostringstream out;
    out << "# HELP qztd_http_connections Request connections open now (event streams apart).\n"
        << "# TYPE qztd_http_connections gauge\n"
        << "qztd_http_connections " << front.openConnections() << '\n'
        << "# HELP qztd_http_connections_refused_total Connections refused at the per-client or "
           "total cap, or for a malformed request.\n"
        << "# TYPE qztd_http_connections_refused_total counter\n"
        << "qztd_http_connections_refused_total " << front.refusedConnections() << '\n'
        << "# HELP qztd_http_requests_cut_total Connections closed because their request was "
           "not complete within the request deadline.\n"
        << "# TYPE qztd_http_requests_cut_total counter\n"
        << "qztd_http_requests_cut_total " << front.droppedSlow() << '\n';
    return out.str();
}

}  // namespace

// The configuration is copied, but the host, the boards and the hub are kept by reference and must
// outlive this object. Nothing is bound or served until start().
HttpApi::HttpApi(const HttpConfig& config, GatewayHost& host, Boards& boards, EventHub& hub)
    : m_config(config), m_host(host), m_boards(boards), m_hub(hub) {
    m_access.serviceToken = config.token;
    parseRole(config.tokenRole, m_access.serviceRole);
    // An entry that does not parse as a network is passed over and adds no trusted proxy.
    for (const auto& text : config.trustedProxies) {
        Network network;
        if (parseNetwork(text, network)) {
            m_access.trustedProxies.push_back(network);
        }
    }
    // The same test of tlsCert decides in start() whether the TLS relay is used, so the access
    // policy and the listener agree.
    m_access.tls = !config.tlsCert.empty();
}

// Harmless after an explicit stop() or a failed start(): stop() returns at once when there is no
// server.
HttpApi::~HttpApi() {
    stop();
}

// Registers on m_server, which start() creates just before it calls routes(), so the server must
// exist when a listed route is added. A "{name}" segment reaches the handler as req.matches[1].
void HttpApi::add(const std::string& method, const std::string& path, HttpHandler handler) {
    // A route the role table does not know would be served without a role:
    // refuse it at start, before anything is served.
    if (routeEntry(method, path) == nullptr) {
        // Only noted here, as add() has no way to report it; start() looks at the list once
        // routes() is done and gives the first entry as its reason.
        m_unlisted.push_back(method + " " + path);
        return;
    }
    // "{name}" stands for one path segment, as in docs/openapi.yaml.
    std::string pattern;
    for (size_t i = 0; i < path.size(); ++i) {
        if (path[i] == '{') {
            // Moves i to the closing brace, which every '{' must have, and the loop's ++i steps
            // past it. "/api/v1/devices/{name}/clock" becomes "/api/v1/devices/([^/]+)/clock".
            i = path.find('}', i);
            pattern += "([^/]+)";
        } else if (path[i] == '.') {
            // A bare dot in a regular expression matches any character; escaped, "plot.svg"
            // matches only itself.
            pattern += "\\.";
        } else {
            pattern += path[i];
        }
    }
    if (method == "GET") {
        m_server->Get(pattern, handler);
    } else if (method == "POST") {
        m_server->Post(pattern, handler);
    } else if (method == "PUT") {
        m_server->Put(pattern, handler);
    } else {
        // The last branch takes every method name not matched above as DELETE.
        m_server->Delete(pattern, handler);
    }
    // Keeps the path with its "{name}", not the regular expression, because routeList() promises
    // that form.
    m_routes.push_back(method + " " + path);
}

// Needs m_server to exist. httplib tries patterns in the order they were registered and takes the
// first that fits, so an earlier route wins over a later one that matches the same path.
void HttpApi::routes() {
    httplib::Server& s = *m_server;

    // Runs before any route is looked up, so asset files, unknown paths and routes added by
    // extensions pass the check too. Status 0 lets the request go on; any other status is sent as
    // the answer and no handler runs.
    s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        Requester who;
        const AccessDecision decision = checkAccess(m_access, req, who);
        // Stored before the decision is looked at; the health and stream handlers read it back
        // with requesterOf().
        rememberRequester(req, who);
        if (decision.status == 0) {
            return httplib::Server::HandlerResponse::Unhandled;
        }
        sendOutcome(res, failure(decision.status, decision.reason));
        return httplib::Server::HandlerResponse::Handled;
    });
    // Unknown routes and library-level refusals answer in the API's shape too.
    s.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        // httplib calls this for every status from 400 up, including those the handlers set
        // themselves. Their JSON body, such as "no device named ...", must not be replaced by the
        // general text.
        if (!res.body.empty()) {
            return;
        }
        if (res.status == 404) {
            sendJson(res, 404, failure(404, "no such route").toJson());
        } else {
            Outcome o = failure(res.status, "the request was refused");
            sendJson(res, res.status, o.toJson());
        }
    });

    auto serveAsset = [](const std::string& path, httplib::Response& res) {
        const WebAsset* asset = findWebAsset(path.c_str());
        if (asset == nullptr) {
            sendOutcome(res, failure(404, "no such file"));
            return;
        }
        // The page loads nothing from elsewhere and runs only its own script.
        res.set_header("Content-Security-Policy",
                       "default-src 'self'; script-src 'self'; style-src 'self'; "
                       "img-src 'self' blob:; "
                       "frame-ancestors 'none'");
        // Makes the browser keep to the declared type instead of guessing one from the content.
        res.set_header("X-Content-Type-Options", "nosniff");
        res.set_content(asset->body, asset->size, asset->type);
    };
    add("GET", "/", [serveAsset](const httplib::Request&, httplib::Response& res) {
        serveAsset("/index.html", res);
    });
    // A lane's page: its history, paged back from the newest record.
    add("GET", "/lanes/{name}", [serveAsset](const httplib::Request&, httplib::Response& res) {
        // The lane's name is not looked at here, so the same page is served for any name, known or
        // not.
        serveAsset("/lane.html", res);
    });
    // Registered directly because it is a pattern and not a path in the role table's form, so it
    // is missing from routeList(). It takes one lower-case name at the root: "/lane.js" fits,
    // "/lane2.js" and "/a/lane.js" do not.
    s.Get(R"(/[a-z]+\.(js|css|html))",  // the page's own files
          [serveAsset](const httplib::Request& req, httplib::Response& res) {
              serveAsset(req.path, res);
          });

    add("GET", "/api/v1/health", [this](const httplib::Request& req, httplib::Response& res) {
        Health h = assessHealth(m_host.devices(), m_host.storeHealth(), m_boards.configs().size());
        // The route answers callers below Viewer as well, so the role is tested again here to
        // choose how much they see. Both answers carry the same HTTP status, so a probe can go by
        // the status alone.
        if (!roleAllows(requesterOf(req).role, Role::Viewer)) {
            // For a load balancer without credentials: the verdict and
            // whether the store works, no device named.
            nlohmann::json brief = {{"status", h.body.value("status", "")},
                                    {"store", {{"ok", h.body["store"].value("ok", false)}}}};
            sendJson(res, h.http, brief);
            return;
        }
        sendJson(res, h.http, h.body);
    });

    add("GET", "/api/v1/devices", [this](const httplib::Request&, httplib::Response& res) {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& d : m_host.devices()) {
            list.push_back(deviceJson(d));
        }
        sendJson(res, 200, list);
    });

    add("GET", "/api/v1/boards", [this](const httplib::Request&, httplib::Response& res) {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& b : m_boards.configs()) {
            list.push_back({{"name", b.name},
                            {"address", b.address},
                            {"port", b.port},
                            {"station", b.station}});
        }
        sendJson(res, 200, list);
    });

    // Search, CSV export, counts and the fee quote (console_routes.cpp).
    addConsoleRoutes(m_host, m_config,
                     [this](const std::string& method, const std::string& path,
                            RouteHandler handler) { add(method, path, std::move(handler)); });

    add("GET", "/api/v1/records/stream",
        [this](const httplib::Request& req, httplib::Response& res) {
            // -1 means that the client named no position: nothing is replayed and the stream
            // starts with new records. 0 is a real position and replays from the first record.
            int64_t after = -1;
            // A browser reconnects to the same URL and adds the id of the last event it saw. The
            // header must therefore win over `after`, which still holds the position of the first
            // connection.
            std::string from = req.get_header_value("Last-Event-ID");
            if (from.empty() && req.has_param("after")) {
                from = req.get_param_value("after");
            }
            if (!from.empty() && !readCount(from, after)) {
                sendOutcome(res,
                            failure(400, "after must be a record id (a whole number, 0 or more)"));
                return;
            }
            std::shared_ptr<EventHub::Subscription> subscription;
            if (m_streams->hasRoom()) {
                // Subscribing has to come before the store is read. The other way round, a record
                // committed between the last page and the subscription would be in neither.
                subscription = m_hub.subscribe();
            }
            if (subscription == nullptr) {
                sendOutcome(res, failure(503, "too many event streams are open"));
                return;
            }
            // Catch up from the store first; records committed meanwhile wait
            // in the subscription and are sent once.
            EventStreams::Opening opening;
            // Tells the client to wait 2000 ms before it reconnects.
            opening.text = "retry: 2000\n\n";
            if (after >= 0) {
                for (int pages = 0;; ++pages) {
                    // 50 full pages are 50,000 records. The limits are tested before a page is
                    // read, so a client exactly 50,000 behind is also sent away and finds nothing
                    // more to replay when it returns.
                    if (pages == kReplayPages || opening.text.size() > kReplayBytes) {
                        // A long way behind: end here; the client comes back
                        // with its last event id for more.
                        opening.endAfterText = true;
                        break;
                    }
                    std::vector<RecordRow> rows;
                    std::string reason;
                    if (!m_host.records(after, kMaxLimit, "", rows, reason) || rows.empty()) {
                        break;
                    }
                    for (const auto& r : rows) {
                        opening.text += sseEvent(r);
                        // The ids sent from the store go along with the connection, as the same
                        // records may also be waiting in the subscription.
                        opening.replayed.insert(r.id);
                    }
                    // Works because records() gives ascending ids above `after`. From 40, with ids
                    // up to 2540 and no gaps, the pages are 41-1040, 1041-2040 and 2041-2540; the
                    // fourth is empty and replayedUpTo becomes 2540.
                    after = rows.back().id;
                }
                opening.replayedUpTo = after;
            }
            const RouteRole* route = findRoute("GET", "/api/v1/records/stream");
            // The access check sees a request once, but a stream can stay open long after it. The
            // recheck, made for this requester and the route's role, travels with the connection
            // for that reason.
            opening.stillAllowed =
                credentialsRecheck(requesterOf(req), route ? route->role : Role::Viewer);
            res.set_header("Cache-Control", "no-cache");
            // Asks a reverse proxy that honours this header not to buffer the response, which
            // would hold events back.
            res.set_header("X-Accel-Buffering", "no");
            res.set_header("Content-Type", "text/event-stream");
            // The callback gets its own share of the streams and a plain pointer to the hub, so it
            // does not depend on this handler's frame; the hub must still outlive it.
            auto streams = m_streams;
            auto hub = &m_hub;
            const bool handed = HttpFront::handOver(
                res, [streams, hub, subscription, opening](std::shared_ptr<HandedConnection> c) {
                    if (!streams->add(std::move(c), subscription, opening)) {
                        hub->unsubscribe(subscription);  // the connection closes with `c`
                    }
                });
            // The connection was not taken over, so the subscription is given back here and the
            // request gets an ordinary answer.
            if (!handed) {
                m_hub.unsubscribe(subscription);
                sendOutcome(res, failure(503, "the event stream cannot be served here"));
            }
        });

    // Makes one handler per kind of command. `kind` is copied into the handler because the
    // argument is gone when requests arrive; it selects the parser's rules and the command and
    // names the audit entry, "device.barrier" for example.
    auto controllerCommand = [this](const std::string& kind) {
        return [this, kind](const httplib::Request& req, httplib::Response& res) {
            const std::string name = req.matches[1];
            if (!knownDevice(m_host, name)) {
                sendOutcome(res, failure(404, "no device named " + name));
                return;
            }
            nlohmann::json body;
            DeviceCommand command;
            Outcome refused;
            // The order matters: the command is parsed only from a body that was read, and
            // whichever step fails has filled `refused`. A request refused up to this point is not
            // audited.
            if (!parseBody(req, body, refused) ||
                !parseControllerCommand(kind, body, command, refused)) {
                sendOutcome(res, refused);
                return;
            }
            Outcome outcome = runCommand(m_host, name, kind, command);
            // Written for success and failure alike, and before the answer goes out: "ok", or the
            // error and its reason.
            auditRequest(req, "device." + kind, name, command.echo, auditResult(outcome));
            sendOutcome(res, outcome);
        };
    };
    add("POST", "/api/v1/devices/{name}/barrier", controllerCommand("barrier"));
    add("PUT", "/api/v1/devices/{name}/clock", controllerCommand("clock"));
    add("POST", "/api/v1/devices/{name}/voice", controllerCommand("voice"));

    add("PUT", "/api/v1/boards/{name}/text",
        [this](const httplib::Request& req, httplib::Response& res) {
            const std::string name = req.matches[1];
            if (!m_boards.has(name)) {
                sendOutcome(res, failure(404, "no board named " + name));
                return;
            }
            nlohmann::json body;
            DeviceCommand command;
            Outcome refused;
            if (!parseBody(req, body, refused) || !parseBoardText(body, command, refused)) {
                sendOutcome(res, refused);
                return;
            }
            Outcome outcome = m_boards.run(name, command);
            // On success the answer is the command's echo plus the board and the result; on
            // failure the outcome keeps its own error for sendOutcome.
            if (outcome.ok()) {
                outcome.body = command.echo;
                outcome.body["board"] = name;
                outcome.body["result"] = "ok";
            }
            auditRequest(req, "board.text", name, command.echo, auditResult(outcome));
            sendOutcome(res, outcome);
        });

    add("GET", "/api/v1/tariffs", [this](const httplib::Request&, httplib::Response& res) {
        sendJson(res, 200, tariffListJson(m_config.tariffs));
    });
    add("GET", "/api/v1/tariffs/{name}/plot.svg",
        [this](const httplib::Request& req, httplib::Response& res) {
            auto param = [&](const char* key) {
                return req.has_param(key) ? req.get_param_value(key) : std::string();
            };
            // param() gives "" for a missing parameter, so "entry=" would look the same as no
            // entry at all. It is refused here so that a blank form field is not plotted as if the
            // parameter had been left out.
            if ((req.has_param("entry") && param("entry").empty()) ||
                (req.has_param("until") && param("until").empty())) {
                sendOutcome(res, failure(400, "entry and until must not be empty when given"));
                return;
            }
            std::string svg;
            Outcome outcome =
                tariffPlot(m_config.tariffs, req.matches[1], param("entry"), param("until"), svg);
            if (!outcome.ok()) {
                sendOutcome(res, outcome);
                return;
            }
            res.set_header("X-Content-Type-Options", "nosniff");
            res.set_content(svg, "image/svg+xml");
        });

    // Routes of the other parts of qztd (the zones, for example).
    for (const auto& route : GatewayExtensions::instance().routes()) {
        // Goes through add() like the built-in routes, so an extension's route also needs its
        // entry in the role table or start() fails. Routes must be known to GatewayExtensions
        // before start(), as they are read once, here.
        add(route.method, route.path, route.handler);
    }

    add("GET", "/metrics", [this](const httplib::Request&, httplib::Response& res) {
        res.set_content(metricsText(m_host, m_hub) + frontMetricsText(*m_server),
                        "text/plain; version=0.0.4");
    });
}

// On false, m_server is empty again and nothing is being served, so a later stop() does nothing.
// The limits are cast from int to size_t and so must not be negative in the configuration.
bool HttpApi::start(std::string& reason) {
    FrontLimits limits;
    limits.maxBody = kMaxBody;
    limits.workers = kRequestWorkers;
    limits.maxPerClient = static_cast<size_t>(m_config.maxPerClient);
    limits.maxConnections = static_cast<size_t>(m_config.maxConnections);
    m_server = std::make_unique<HttpFront>(limits);
    // The hub and the streams get the same limit, as each subscription belongs to one open stream.
    m_hub.setSubscriberLimit(static_cast<size_t>(m_config.maxStreams));
    m_streams =
        std::make_shared<EventStreams>(m_hub, static_cast<size_t>(m_config.maxStreams),
                                       std::chrono::seconds(m_config.streamKeepAliveSeconds));
    routes();
    // Tested before any address is bound, so a route without a role is never reachable, not even
    // briefly.
    if (!m_unlisted.empty()) {
        reason = "no role for the route " + m_unlisted.front() + " (add it to routes.cpp)";
        m_server.reset();
        return false;
    }
    // The relay's cap is the smaller of its own limit and the configured one: maxConnections 2000
    // gives 512, 300 gives 300.
    if (!m_config.tlsCert.empty()) {
        // HTTPS: the relay listens and hands each connection, decrypted, to
        // the front; the front itself then listens nowhere.
        m_tls = std::make_unique<TlsRelay>(
            m_config.tlsCert, m_config.tlsKey,
            std::min<size_t>(kMaxTlsConnections, static_cast<size_t>(m_config.maxConnections)));
        if (!m_tls->bindTo(m_config.host, m_config.port, reason)) {
            m_tls.reset();
            m_server.reset();
            return false;
        }
        // Read back after binding, since a configured port of 0 lets the system choose one.
        m_port = m_tls->boundPort();
    } else if (!m_server->bindTo(m_config.host, m_config.port, reason)) {
        m_server.reset();
        return false;
    } else {
        m_port = m_server->boundPort();
    }
    // Nothing below reports a failure; binding is already done. The streams start first so that
    // they run before the front can hand them a connection, and the relay last because it passes
    // its connections to the front.
    m_streams->start();
    m_server->start();
    if (m_tls) {
        m_tls->start(*m_server);
    }
    return true;
}

void HttpApi::stop() {
    // An empty m_server means not started or already stopped, which makes repeated calls harmless.
    if (!m_server) {
        return;
    }
    // The hub closes first to end the event streams. The relay stops before the front, which it
    // was given by reference in start() and feeds with connections. The streams stop after the
    // front, when no handler is left to hand them a new connection.
    m_hub.close();
    if (m_tls) {
        m_tls->stop();
    }
    m_server->stopFront();
    m_streams->stop();
    m_server.reset();
    m_tls.reset();
}

}  // namespace qztgw
