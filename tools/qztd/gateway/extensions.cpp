/*
 * A process-wide registry between other parts of the program and the running gateway. Routes and
 * metrics callbacks collect under m_mutex and are handed out as copies. The pointers set by
 * attach() and cleared by detach() are guarded by m_running: publish() and runOnBoard() hold it
 * shared while they use them, so calls run side by side and detach() returns once they have
 * finished.
 */
#include "extensions.h"

#include "boards.h"
#include "event_hub.h"
#include "mqtt_bridge.h"

namespace qztgw {

GatewayExtensions& GatewayExtensions::instance() {
    static GatewayExtensions extensions;
    return extensions;
}

void GatewayExtensions::addRoute(const std::string& method, const std::string& path,
                                 RouteHandler handler) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_routes.push_back({method, path, std::move(handler)});
}

void GatewayExtensions::addMetrics(std::function<std::string()> text) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_metrics.push_back(std::move(text));
}

std::vector<ExtraRoute> GatewayExtensions::routes() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_routes;
}

std::string GatewayExtensions::metricsText() {
    std::vector<std::function<std::string()>> metrics;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Copied so that the callbacks run without the lock; a slow one, or one that registers
        // something itself, doesn't block on m_mutex.
        metrics = m_metrics;
    }
    std::string out;
    for (const auto& m : metrics) {
        out += m();
    }
    return out;
}

void GatewayExtensions::attach(EventHub* hub, MqttBridge* mqtt, Boards* boards) {
    std::unique_lock<std::shared_mutex> lock(m_running);
    m_hub = hub;
    m_mqtt = mqtt;
    m_boards = boards;
    ++m_generation;
}

int GatewayExtensions::generation() {
    std::shared_lock<std::shared_mutex> lock(m_running);
    return m_generation;
}

// m_generation keeps its value, so it still tells that a gateway has run.
void GatewayExtensions::detach() {
    std::unique_lock<std::shared_mutex> lock(m_running);
    m_hub = nullptr;
    m_mqtt = nullptr;
    m_boards = nullptr;
}

void GatewayExtensions::publish(const std::string& name, const std::string& topic,
                                const nlohmann::json& data) {
    // Serialised before the lock is taken, which shortens the time detach() may have to wait.
    const std::string text = data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::shared_lock<std::shared_mutex> lock(m_running);
    if (m_hub != nullptr) {
        m_hub->publish(NamedEvent{name, text});
    }
    if (m_mqtt != nullptr && !topic.empty()) {
        m_mqtt->publishRetained(topic, text);
    }
}

Outcome GatewayExtensions::runOnBoard(const std::string& board, const DeviceCommand& command) {
    std::shared_lock<std::shared_mutex> lock(m_running);
    if (m_boards == nullptr) {
        return failure(503, "the gateway does not run; nothing was sent");
    }
    return m_boards->run(board, command);
}

}  // namespace qztgw
