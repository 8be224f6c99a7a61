/*
 * Starts and stops the gateway's parts in an order that keeps callers from outside off parts that
 * are not there. Records arrive through a listener that looks up the hub and the MQTT bridge in a
 * shared target, and extensions come in through GatewayExtensions. After a failed start() what had
 * begun stays in place until stop(), which the destructor also calls.
 */
#include "gateway.h"

#include "extensions.h"
#include "http_api.h"
#include "mqtt_bridge.h"

namespace qztgw {

Gateway::Gateway(const GatewayConfig& config, GatewayHost& host) : m_config(config), m_host(host) {}

Gateway::~Gateway() {
    stop();
}

bool Gateway::start(std::string& reason) {
    if (!m_boards.open(m_config.boards, reason)) {
        return false;
    }
    if (m_config.mqtt.enabled) {
        m_mqtt = std::make_unique<MqttBridge>(m_config.mqtt, m_host, m_boards);
    }
    {
        std::lock_guard<std::mutex> lock(m_target->mutex);
        m_target->hub = &m_hub;
        m_target->mqtt = m_mqtt.get();
    }
    // Captures the shared target and not `this`, so a late call still finds a valid mutex and null
    // pointers.
    m_host.addRecordListener([target = m_target](const RecordRow& record) {
        std::lock_guard<std::mutex> lock(target->mutex);
        if (target->hub != nullptr) {
            target->hub->publish(record);
        }
        if (target->mqtt != nullptr) {
            target->mqtt->wake();
        }
    });
    if (m_mqtt && !m_mqtt->start(reason)) {
        return false;
    }
    // Follows the MQTT start, so extensions never reach a bridge that failed to start. Without
    // MQTT, get() yields null and their messages skip it.
    GatewayExtensions::instance().attach(&m_hub, m_mqtt.get(), &m_boards);
    if (m_config.http.enabled) {
        m_http = std::make_unique<HttpApi>(m_config.http, m_host, m_boards, m_hub);
        if (!m_http->start(reason)) {
            return false;
        }
        m_host.logLine(std::string("http: serving the API and the dashboard on ") +
                       (m_config.http.tlsCert.empty() ? "http://" : "https://") +
                       (m_config.http.host.find(':') != std::string::npos
                            ? "[" + m_config.http.host + "]"
                            : m_config.http.host) +
                       ":" + std::to_string(m_http->port()) + "/");
        std::string routes;
        for (const auto& route : m_http->routeList()) {
            routes += (routes.empty() ? "" : "; ") + route;
        }
        m_host.logLine("http: routes: " + routes);
    }
    return true;
}

void Gateway::stop() {
    // Both entrances close first, each waiting for calls in progress, before the parts behind them
    // stop.
    GatewayExtensions::instance().detach();
    {
        std::lock_guard<std::mutex> lock(m_target->mutex);
        m_target->hub = nullptr;
        m_target->mqtt = nullptr;
    }
    if (m_http) {
        m_http->stop();
    }
    if (m_mqtt) {
        m_mqtt->stop();
    }
    m_hub.close();
}

int Gateway::httpPort() const {
    return m_http ? m_http->port() : 0;
}

}  // namespace qztgw
