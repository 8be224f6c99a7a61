/*
 * Reads the gateway's [http], [mqtt] and [[board]] settings from the parsed TOML tree into a
 * GatewayConfig. readGatewayConfig() runs one reader per table; each reader presets or keeps
 * defaults, overwrites them with valid keys and appends what is wrong to a shared problem list
 * with its line. Reading mostly goes on after a problem, so one run can report several, and the
 * returned config may be incomplete whenever the list has grown. The address helpers at the end
 * also serve callers outside the readers.
 */
#include "config.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <set>

#include "access.h"
#include "config_keys.h"
#include "routes.h"

namespace qztgw {

namespace {

using qztd::ConfigTableDecl;
using qztd::ConfigTableKind;

// The gateway's tables, as `qztd check` accepts them and `man qztd` lists
// them.
const ConfigTableDecl kHttpKeys{
    "http",
    ConfigTableKind::Table,
    "The HTTP API, its event stream and the dashboard (present: on).",
    "HTTP API",
    {{"listen",
      "address:port to serve on, \"[::1]:8080\" for IPv6, port 0 for a free one "
      "(default 127.0.0.1:8080); other than loopback only with a token"},
     {"token",
      "the service token: a bearer token of at least 16 characters with the role of "
      "token_role; with it (or any user) every API route needs credentials"},
     {"token_role", "the service token's role: viewer, operator or admin (default admin)"},
     {"trusted_proxies",
      "addresses or networks of reverse proxies whose X-Forwarded-For entry names the "
      "client, e.g. [\"127.0.0.1\"]"},
     {"tls_cert", "serve HTTPS with this PEM certificate (chain); with tls_key"},
     {"tls_key", "the PEM private key of tls_cert"},
     {"tariffs", "a folder of tariff files for the tariff page and the fee plot"},
     {"max_streams", "record event streams open at once, 1 to 100000 (default 1024)"},
     {"stream_keepalive",
      "seconds between an idle event stream's keep-alive comments, and between checks that "
      "its token or session is still valid, 1 to 3600 (default 15)"},
     {"max_connections",
      "request connections open at once, 16 to 100000 (default 4096); at the cap the one "
      "idle the longest is closed first"},
     {"max_per_client",
      "connections (event streams included) from one client address, 1 to 100000 "
      "(default 32)"}}};
// The defaults quoted in these texts are documentation; readMqtt() sets the url and reply_prefix
// defaults itself, so a changed default must be changed in both places.
const ConfigTableDecl kMqttKeys{
    "mqtt",
    ConfigTableKind::Table,
    "Records, device states and commands over MQTT (present: on).",
    "MQTT",
    {{"url",
      "the broker, mqtt://host[:port] or mqtts://host[:port] for TLS "
      "(default mqtt://127.0.0.1:1883)"},
     {"site", "the site's name in the topics: letters, digits, '-', '_' and '.' (required)"},
     {"user", "user name at the broker"},
     {"password", "password at the broker (with user)"},
     {"ca_file", "TLS: the broker's CA certificates (default: the system's)"},
     {"client_id",
      "MQTT client id (default qztd-<site>-<[service] id>; the site status connection adds "
      "-site)"},
     {"reply_prefix",
      "where a request's reply_to may point: topic levels ending in '/', outside qzt/ "
      "except qzt/<site>/replies/ (default qzt/<site>/replies/)"}}};
// The ranges named here are enforced by the literals in readBoards(), which must be kept in step
// with them.
const ConfigTableDecl kBoardKeys{
    "board",
    ConfigTableKind::ArrayOfTables,
    "An LED display board, driven through the API and MQTT.",
    "boards",
    {{"name", "unique name: letters, digits, '-', '_' and '.', not that of a [[device]]"},
     {"address", "the board's dotted-quad IPv4 address"},
     {"port", "its UDP port, 1 to 65535"},
     {"station", "the board's station address, 0 to 255 (default 1)"},
     {"wait", "\"polling\" or \"event\": the board's wait mode (default: [service] wait)"}}};

// Gives 0 for a missing node, which callers use as "no line known" to fall back to the line of the
// section.
int lineOf(const toml::node* node) {
    return node != nullptr ? static_cast<int>(node->source().begin.line) : 0;
}

// Keys of a section that the key table does not declare for `table` are
// refused: a misspelt `token` must never silently leave the API open.
void refuseUnknownKeys(const toml::table& section, const char* table,
                       std::vector<ConfigProblem>& problems) {
    for (const auto& unknown : qztd::unknownKeys(section, table)) {
        problems.push_back({unknown.line, unknown.reason});
    }
}

// False covers both an absent key and a wrong type, but only the wrong type adds a problem. `out`
// is left alone in both cases, so a default placed there beforehand survives. A caller that must
// tell the two apart looks the key up again.
bool readString(const toml::table& section, const char* key, const std::string& where,
                std::string& out, std::vector<ConfigProblem>& problems) {
    const toml::node* node = section.get(key);
    if (node == nullptr) {
        return false;
    }
    if (!node->is_string()) {
        problems.push_back({lineOf(node), std::string(key) + " in " + where + " must be a text"});
        return false;
    }
    out = node->as_string()->get();
    return true;
}

// Works like readString(), with `low` and `high` both allowed. The 64-bit value is compared before
// it is narrowed: 4294967297 is refused, where a cast first would have turned it into 1.
bool readInt(const toml::table& section, const char* key, const std::string& where, int low,
             int high, int& out, std::vector<ConfigProblem>& problems) {
    const toml::node* node = section.get(key);
    if (node == nullptr) {
        return false;
    }
    if (!node->is_integer() || node->as_integer()->get() < low ||
        node->as_integer()->get() > high) {
        problems.push_back({lineOf(node), std::string(key) + " in " + where +
                                              " must be a whole number from " +
                                              std::to_string(low) + " to " + std::to_string(high)});
        return false;
    }
    out = static_cast<int>(node->as_integer()->get());
    return true;
}

// Accepts 1 to 64 ASCII characters. Leaving out '/', '+' and '#' matters for the site name, which
// becomes one level of an MQTT topic; a '/' would split it into two.
bool validName(const std::string& name) {
    if (name.empty() || name.size() > 64) {
        return false;
    }
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '_' || c == '.';
        if (!ok) {
            return false;
        }
    }
    return true;
}

// Without an [http] section the config keeps its defaults and nothing is reported. The order of
// steps counts: the host and token must be read before the loopback and token_role rules that
// depend on them.
void readHttp(const toml::table& root, GatewayConfig& config,
              std::vector<ConfigProblem>& problems) {
    const toml::node* node = root.get("http");
    if (node == nullptr) {
        return;
    }
    const toml::table* http = node->as_table();
    if (http == nullptr) {
        problems.push_back({lineOf(node), "[http] must be a section"});
        return;
    }
    // Set before the keys are checked, so a faulty section still counts as switched on and its
    // mistakes are reported.
    config.http.enabled = true;
    // session_idle and session_lifetime belong to the accounts part, which
    // declares and checks them itself.
    refuseUnknownKeys(*http, "http", problems);
    // Each of these keys may be absent; an absent or refused one leaves the value already in the
    // config.
    readInt(*http, "max_streams", "[http]", 1, 100000, config.http.maxStreams, problems);
    readInt(*http, "stream_keepalive", "[http]", 1, 3600, config.http.streamKeepAliveSeconds,
            problems);
    readInt(*http, "max_connections", "[http]", 16, 100000, config.http.maxConnections, problems);
    readInt(*http, "max_per_client", "[http]", 1, 100000, config.http.maxPerClient, problems);
    std::string listen = "127.0.0.1:8080";
    int listenLine = lineOf(http->get("listen"));
    // Without a listen key there is no line to point at, so later problems about the address name
    // the section's line.
    if (listenLine == 0) {
        listenLine = lineOf(node);
    }
    readString(*http, "listen", "[http]", listen, problems);
    // A bad address ends the reading of [http] here, because the loopback rule below needs a valid
    // host. Problems in the token, proxy, TLS and tariff keys then show up only once listen is
    // right.
    if (!splitListen(listen, config.http.host, config.http.port)) {
        problems.push_back(
            {listenLine, "listen in [http] must be \"address:port\", e.g. \"127.0.0.1:8080\""});
        return;
    }
    readString(*http, "token", "[http]", config.http.token, problems);
    // Tests that the key is present, not that the text is non-empty, so token = "" is reported
    // instead of passing as "no token".
    if (http->get("token") != nullptr && config.http.token.size() < 16) {
        problems.push_back(
            {lineOf(http->get("token")), "token in [http] must have at least 16 characters"});
    }
    if (config.http.token.empty() && !isLoopbackHost(config.http.host)) {
        problems.push_back({listenLine, "listen in [http] is not a loopback address (" +
                                            config.http.host +
                                            "): set a token to serve other hosts"});
    }
    // The role is parsed here just to check it; the config keeps the text. A valid role without a
    // token is reported too, since there would be nothing for it to apply to.
    if (readString(*http, "token_role", "[http]", config.http.tokenRole, problems)) {
        Role role = Role::Admin;
        if (!parseRole(config.http.tokenRole, role)) {
            problems.push_back(
                {lineOf(http->get("token_role")),
                 "token_role in [http] must be \"viewer\", \"operator\" or \"admin\""});
        } else if (config.http.token.empty()) {
            problems.push_back(
                {lineOf(http->get("token_role")), "token_role in [http] needs a token"});
        }
    }
    if (const toml::node* proxies = http->get("trusted_proxies")) {
        const toml::array* list = proxies->as_array();
        // A value that is not a list starts out as wrong, so it shares the one message below with
        // a bad entry.
        bool ok = list != nullptr;
        if (list != nullptr) {
            for (const auto& item : *list) {
                Network network;
                auto text = item.value<std::string>();
                // parseNetwork() serves as a check only; the text itself is stored. The first bad
                // entry ends the loop, so the list gives one problem however many entries are
                // wrong, and the entries before it stay stored.
                if (!item.is_string() || !text || !parseNetwork(*text, network)) {
                    ok = false;
                    break;
                }
                config.http.trustedProxies.push_back(*text);
            }
        }
        if (!ok) {
            problems.push_back({lineOf(proxies),
                                "trusted_proxies in [http] must be a list of addresses or "
                                "networks, e.g. [\"127.0.0.1\", \"10.0.0.0/8\"]"});
        }
    }
    readString(*http, "tls_cert", "[http]", config.http.tlsCert, problems);
    readString(*http, "tls_key", "[http]", config.http.tlsKey, problems);
    // Either both are set or neither; a certificate without its key, or the reverse, is a mistake
    // and does not fall back to plain HTTP unnoticed.
    if (config.http.tlsCert.empty() != config.http.tlsKey.empty()) {
        problems.push_back({lineOf(node), "[http] needs both tls_cert and tls_key for HTTPS"});
    }
    // Checks that each named file can be read, not that it holds valid PEM. Comparing the pointer
    // with the address of tlsCert tells which key the line number belongs to.
    for (const std::string* file : {&config.http.tlsCert, &config.http.tlsKey}) {
        if (!file->empty() && access(file->c_str(), R_OK) != 0) {
            problems.push_back(
                {lineOf(http->get(file == &config.http.tlsCert ? "tls_cert" : "tls_key")),
                 "cannot read " + *file});
        }
    }
    if (readString(*http, "tariffs", "[http]", config.http.tariffs, problems)) {
        // stat() follows symbolic links, so a link to a folder is accepted. An empty text is
        // refused, although leaving the key out is fine.
        struct stat info {};
        if (config.http.tariffs.empty() || stat(config.http.tariffs.c_str(), &info) != 0 ||
            !S_ISDIR(info.st_mode)) {
            problems.push_back(
                {lineOf(http->get("tariffs")),
                 "tariffs in [http] must name a folder (\"" + config.http.tariffs + "\" is none)"});
        }
    }
}

// The site is read before reply_prefix because the default prefix and the check on it are both
// built from the site name.
void readMqtt(const toml::table& root, GatewayConfig& config,
              std::vector<ConfigProblem>& problems) {
    const toml::node* node = root.get("mqtt");
    if (node == nullptr) {
        return;
    }
    const toml::table* mqtt = node->as_table();
    if (mqtt == nullptr) {
        problems.push_back({lineOf(node), "[mqtt] must be a section"});
        return;
    }
    config.mqtt.enabled = true;
    refuseUnknownKeys(*mqtt, "mqtt", problems);
    std::string url = "mqtt://127.0.0.1:1883";
    readString(*mqtt, "url", "[mqtt]", url, problems);
    std::string reason;
    // The default url goes through the same parser as a given one, which fills in tls, host and
    // port together.
    if (!parseMqttUrl(url, config.mqtt, reason)) {
        int line = lineOf(mqtt->get("url"));
        problems.push_back({line != 0 ? line : lineOf(node), "url in [mqtt]: " + reason});
    }
    if (!readString(*mqtt, "site", "[mqtt]", config.mqtt.site, problems)) {
        // A site of the wrong type was already reported by readString(), so only a missing one is
        // added here. An empty site is read successfully and then fails validName().
        if (mqtt->get("site") == nullptr) {
            problems.push_back({lineOf(node), "[mqtt] needs a site"});
        }
    } else if (!validName(config.mqtt.site)) {
        problems.push_back({lineOf(mqtt->get("site")),
                            "site in [mqtt] may hold letters, digits, '-', '_' and '.' only"});
    }
    readString(*mqtt, "user", "[mqtt]", config.mqtt.user, problems);
    readString(*mqtt, "password", "[mqtt]", config.mqtt.password, problems);
    if (!config.mqtt.password.empty() && config.mqtt.user.empty()) {
        problems.push_back({lineOf(mqtt->get("password")), "password in [mqtt] needs a user"});
    }
    readString(*mqtt, "ca_file", "[mqtt]", config.mqtt.caFile, problems);
    readString(*mqtt, "client_id", "[mqtt]", config.mqtt.clientId, problems);
    // For site "north" this is "qzt/north/replies/". It is stored first and stays in force when
    // reply_prefix is absent or not a text.
    const std::string ownReplies = "qzt/" + config.mqtt.site + "/replies/";
    config.mqtt.replyPrefix = ownReplies;
    if (readString(*mqtt, "reply_prefix", "[mqtt]", config.mqtt.replyPrefix, problems)) {
        const std::string& prefix = config.mqtt.replyPrefix;
        // Never a prefix that reaches a record or status topic of any site.
        const bool inQztTree = prefix.rfind("qzt/", 0) == 0 && prefix.rfind(ownReplies, 0) != 0;
        // The size test must stay first, since back() and front() need a non-empty text. '+' and
        // '#' are MQTT wildcards, which a topic published to may not contain, and "//" would make
        // an empty level. With site "north", "qzt/north/replies/app/" and "app/" pass, while
        // "qzt/north/" and "qzt/south/replies/" are refused.
        if (prefix.size() < 2 || prefix.size() > 128 || prefix.back() != '/' ||
            prefix.front() == '/' || prefix.find_first_of("+#") != std::string::npos ||
            prefix.find("//") != std::string::npos || inQztTree) {
            problems.push_back({lineOf(mqtt->get("reply_prefix")),
                                "reply_prefix in [mqtt] must be topic levels ending in '/', "
                                "without '+' or '#', outside qzt/ except " +
                                    ownReplies});
        }
    }
}

void readBoards(const toml::table& root, const std::vector<std::string>& controllerNames,
                GatewayConfig& config, std::vector<ConfigProblem>& problems) {
    const toml::node* node = root.get("board");
    if (node == nullptr) {
        return;
    }
    const toml::array* boards = node->as_array();
    // Once every element is known to be a table, the loop below can dereference as_table() without
    // testing it.
    if (boards == nullptr || !boards->is_array_of_tables()) {
        problems.push_back({lineOf(node), "board must be a list of [[board]] sections"});
        return;
    }
    // Starting with the controllers' names means a board cannot share a name with a controller;
    // each valid board name is then added, so two boards cannot share one either.
    std::set<std::string> names(controllerNames.begin(), controllerNames.end());
    // [service] wait is checked with the rest of [service]; here it is only
    // the boards' default.
    bool serviceWaitGiven = false;
    qzt::WaitMode serviceWait = qzt::WaitMode::Polling;
    if (auto text = root["service"]["wait"].value<std::string>()) {
        serviceWaitGiven = qzt::parseWaitMode(text->c_str(), serviceWait);
    }
    for (const toml::node& item : *boards) {
        const toml::table& section = *item.as_table();
        int line = lineOf(&item);
        refuseUnknownKeys(section, "board", problems);
        BoardConfig board;
        // The wait mode is settled in three steps: the board's own key, else a valid [service]
        // wait, else polling. waitGiven stays false in the last case, which lets a reader of the
        // config tell a chosen mode from the fallback.
        board.waitGiven = serviceWaitGiven;
        board.wait = serviceWait;
        if (const toml::node* wait = section.get("wait")) {
            auto text = wait->value<std::string>();
            if (!wait->is_string() || !text || !qzt::parseWaitMode(text->c_str(), board.wait)) {
                problems.push_back(
                    {lineOf(wait), "wait in [[board]] must be \"polling\" or \"event\""});
            } else {
                board.waitGiven = true;
            }
        }
        // The else branch inserts the name only after it proved valid. insert() reports false for
        // one already in the set, so the later of two equal names gets the problem.
        if (!readString(section, "name", "[[board]]", board.name, problems) ||
            !validName(board.name)) {
            problems.push_back(
                {line, "a [[board]] needs a name of letters, digits, '-', '_' and '.'"});
        } else if (!names.insert(board.name).second) {
            problems.push_back(
                {lineOf(section.get("name")), "the name \"" + board.name + "\" is used twice"});
        }
        // inet_pton() is used for its verdict; the parsed address is dropped and the text kept.
        // Host names fail here, as nothing is resolved.
        in_addr ignored{};
        if (!readString(section, "address", "[[board]]", board.address, problems) ||
            inet_pton(AF_INET, board.address.c_str(), &ignored) != 1) {
            problems.push_back({line, "a [[board]] needs an IPv4 address"});
        }
        // readInt() has already reported a port of the wrong type or range, so this adds a problem
        // only when the key is missing.
        if (!readInt(section, "port", "[[board]]", 1, 65535, board.port, problems) &&
            section.get("port") == nullptr) {
            problems.push_back({line, "a [[board]] needs a port"});
        }
        readInt(section, "station", "[[board]]", 0, 255, board.station, problems);
        // The board is added even when it has problems, so its fields may still hold defaults; the
        // problem list has to be consulted before using it.
        config.boards.push_back(board);
    }
}

}  // namespace

// Splits "address:port", with an IPv6 address in brackets: "[::1]:8080" has its ']' at index 4,
// giving host "::1" and the colon at 5. On false, `host` and `port` may already have been
// overwritten.
bool splitListen(const std::string& text, std::string& host, int& port) {
    size_t colon;
    if (!text.empty() && text[0] == '[') {
        size_t close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            return false;
        }
        host = text.substr(1, close - 1);
        colon = close + 1;
    } else {
        colon = text.rfind(':');
        // Without brackets just one colon is allowed, because in "::1:8080" the port could not be
        // told from the address.
        if (colon == std::string::npos || text.find(':') != colon) {
            return false;
        }
        host = text.substr(0, colon);
    }
    std::string digits = text.substr(colon + 1);
    // At most five digits keeps std::stoi() from overflowing or throwing; 70000 gets through to
    // the limit below and is refused there. Port 0 is accepted and stands for a free port.
    if (host.empty() || digits.empty() || digits.size() > 5 ||
        digits.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    port = std::stoi(digits);
    if (port > 65535) {
        return false;
    }
    in_addr v4{};
    in6_addr v6{};
    // Apart from "localhost", the host must be a numeric address; other names are refused without
    // a lookup.
    return host == "localhost" || inet_pton(AF_INET, host.c_str(), &v4) == 1 ||
           inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

bool isLoopbackHost(const std::string& host) {
    if (host == "localhost") {
        return true;
    }
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
        return (ntohl(v4.s_addr) >> 24) == 127;
    }
    in6_addr v6{};
    return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

bool parseMqttUrl(const std::string& url, MqttConfig& out, std::string& reason) {
    std::string rest;
    if (url.rfind("mqtt://", 0) == 0) {
        out.tls = false;
        out.port = 1883;
        rest = url.substr(7);
    } else if (url.rfind("mqtts://", 0) == 0) {
        out.tls = true;
        out.port = 8883;
        rest = url.substr(8);
    } else {
        reason = "must start with mqtt:// or mqtts://";
        return false;
    }
    // One trailing slash is tolerated; a slash still left after that means a path and is refused
    // below.
    if (!rest.empty() && rest.back() == '/') {
        rest.pop_back();
    }
    if (rest.find('@') != std::string::npos || rest.find('/') != std::string::npos) {
        reason = "give the broker as host[:port]; user and password have their own keys";
        return false;
    }
    std::string host = rest;
    int port = out.port;
    size_t colon = rest.rfind(':');
    // The number of colons decides: none keeps the scheme's port, one splits host from port, and
    // more must be a bracketed IPv6 address. "[::1]:1884" gives host "::1" and port 1884; "[::1]"
    // without a port is refused.
    if (colon != std::string::npos && rest.find(':') == colon) {
        host = rest.substr(0, colon);
        std::string digits = rest.substr(colon + 1);
        if (digits.empty() || digits.size() > 5 ||
            digits.find_first_not_of("0123456789") != std::string::npos || std::stoi(digits) < 1 ||
            std::stoi(digits) > 65535) {
            reason = "the port must be a number from 1 to 65535";
            return false;
        }
        port = std::stoi(digits);
    } else if (colon != std::string::npos && !splitListen(rest, host, port)) {
        reason = "write an IPv6 broker as [address]:port";
        return false;
    }
    if (host.empty()) {
        reason = "names no broker";
        return false;
    }
    out.host = host;
    out.port = port;
    return true;
}

// `problems` is appended to, not cleared. `controllerNames` matters only to the boards, whose
// names must differ from those.
GatewayConfig readGatewayConfig(const toml::table& root,
                                const std::vector<std::string>& controllerNames,
                                std::vector<ConfigProblem>& problems) {
    GatewayConfig config;
    readHttp(root, config, problems);
    readMqtt(root, config, problems);
    readBoards(root, controllerNames, config, problems);
    return config;
}

}  // namespace qztgw
