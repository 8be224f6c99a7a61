// The gateway's part of the qztd configuration: [http], [mqtt] and [[board]].
#ifndef QZT_TOOLS_QZTD_GATEWAY_CONFIG_H
#define QZT_TOOLS_QZTD_GATEWAY_CONFIG_H

#include <qztsdk/wait.h>

#include <string>
#include <vector>

namespace toml {
inline namespace v3 {
class table;
}
}  // namespace toml

namespace qztgw {

struct HttpConfig {
    bool enabled = false;
    std::string host = "127.0.0.1";
    int port = 8080;
    std::string token;                // empty: no token, loopback only
    std::string tariffs;              // a folder of tariff files for the tariff page; empty: none
    int maxStreams = 1024;            // event streams open at once
    int streamKeepAliveSeconds = 15;  // stream keep-alive, and its credentials checked again
    int maxConnections = 4096;        // request connections open at once, in all
    int maxPerClient = 32;            // connections (streams included) per client address
    std::string tokenRole = "admin";  // the role of `token`, the service token
    std::vector<std::string> trustedProxies;  // addresses or networks, for X-Forwarded-For
    std::string tlsCert;                      // both set: HTTPS with this certificate (PEM)
    std::string tlsKey;                       // and its private key (PEM)
};

struct MqttConfig {
    bool enabled = false;
    std::string host = "127.0.0.1";
    int port = 1883;
    bool tls = false;
    std::string site;
    std::string user;
    std::string password;
    std::string caFile;  // TLS: trusted certificates; empty for the system's
    std::string clientId;
    // Where a request's reply_to may point: topics starting with this.
    // Empty until read: then "qzt/<site>/replies/".
    std::string replyPrefix;
};

struct BoardConfig {
    std::string name;
    std::string address;
    int port = 0;
    int station = 1;
    // "wait": the board's wait mode; without it [service] wait, else the
    // library's default.
    bool waitGiven = false;
    qzt::WaitMode wait = qzt::WaitMode::Polling;
};

struct GatewayConfig {
    HttpConfig http;
    MqttConfig mqtt;
    std::vector<BoardConfig> boards;
};

// A configuration error at a line of the file (0 when no line applies).
struct ConfigProblem {
    int line = 0;
    std::string reason;
};

// Reads [http], [mqtt] and [[board]] from a parsed file.  `controllerNames`
// are the configured devices, which a board's name must not repeat.  Every
// problem found is appended; the result is meaningful only when none was.
GatewayConfig readGatewayConfig(const toml::table& root,
                                const std::vector<std::string>& controllerNames,
                                std::vector<ConfigProblem>& problems);

// "host:port" or "[v6]:port".  False when it is neither.
bool splitListen(const std::string& text, std::string& host, int& port);
// True for 127.0.0.0/8, ::1 and "localhost".
bool isLoopbackHost(const std::string& host);
// mqtt://host[:port] or mqtts://host[:port] (default ports 1883 and 8883).
bool parseMqttUrl(const std::string& url, MqttConfig& out, std::string& reason);

}  // namespace qztgw

#endif  // QZT_TOOLS_QZTD_GATEWAY_CONFIG_H
