// What the other parts of qztd add to the gateway and reach through it:
// routes of the HTTP API and lines of /metrics (registered before the
// gateway starts: parts start in the order of registerParts()), named events
// on the record stream with their retained MQTT message, and commands to the
// LED boards, which go through the gateway's own board objects as the board
// text of the API does.  Until a gateway runs (and after it stopped) events
// go nowhere and board commands answer 503.
//
// Thread-safety: every call may come from any thread.
#ifndef QZT_TOOLS_QZTD_GATEWAY_EXTENSIONS_H
#define QZT_TOOLS_QZTD_GATEWAY_EXTENSIONS_H

#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <string>
#include <vector>

#include "commands.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace qztgw {

class Boards;
class EventHub;
class MqttBridge;

using RouteHandler = std::function<void(const httplib::Request&, httplib::Response&)>;

struct ExtraRoute {
    std::string method;  // "GET", "POST", "PUT" or "DELETE"
    std::string path;    // "{name}" for a path segment, as in docs/openapi.yaml
    RouteHandler handler;
};

class GatewayExtensions {
public:
    static GatewayExtensions& instance();

    // By a part, before the gateway starts.
    void addRoute(const std::string& method, const std::string& path, RouteHandler handler);
    // Text in the Prometheus format, appended to /metrics.
    void addMetrics(std::function<std::string()> text);
    std::vector<ExtraRoute> routes();
    std::string metricsText();

    // By the gateway: what it runs now; detach() waits for calls in progress.
    void attach(EventHub* hub, MqttBridge* mqtt, Boards* boards);
    void detach();
    // Counts the attaches: a part publishes its state again when it changes,
    // and knows from a value above 0 that a gateway has run.
    int generation();

    // An event `name` on the record stream and, when `topic` is not empty, a
    // retained MQTT message on qzt/<site>/<topic>, both carrying `data`.
    void publish(const std::string& name, const std::string& topic, const nlohmann::json& data);
    // Runs a command on a board (404 for an unknown one, 503 without a gateway).
    Outcome runOnBoard(const std::string& board, const DeviceCommand& command);

private:
    std::mutex m_mutex;  // guards the routes and metrics
    std::vector<ExtraRoute> m_routes;
    std::vector<std::function<std::string()>> m_metrics;

    std::shared_mutex m_running;  // guards the three pointers
    EventHub* m_hub = nullptr;
    MqttBridge* m_mqtt = nullptr;
    Boards* m_boards = nullptr;
    int m_generation = 0;
};

}  // namespace qztgw

#endif  // QZT_TOOLS_QZTD_GATEWAY_EXTENSIONS_H
