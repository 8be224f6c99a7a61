// The gateway of qztd: the HTTP API with its event stream and dashboard, the
// LED boards, and MQTT, each switched on by its section of the configuration.
#ifndef QZT_TOOLS_QZTD_GATEWAY_GATEWAY_H
#define QZT_TOOLS_QZTD_GATEWAY_GATEWAY_H

#include <memory>
#include <mutex>
#include <string>

#include "boards.h"
#include "config.h"
#include "event_hub.h"
#include "host.h"

namespace qztgw {

class HttpApi;
class MqttBridge;

class Gateway {
public:
    Gateway(const GatewayConfig& config, GatewayHost& host);
    ~Gateway();

    // Registers the record listener and starts what is configured; false
    // with a reason when a part cannot start (an address in use, say).
    // Call before the collector's workers start, so no record is missed.
    bool start(std::string& reason);
    void stop();
    // The HTTP port bound, 0 without [http].
    int httpPort() const;

private:
    GatewayConfig m_config;
    GatewayHost& m_host;
    Boards m_boards;
    EventHub m_hub;
    std::unique_ptr<HttpApi> m_http;
    std::unique_ptr<MqttBridge> m_mqtt;

    // What the record listener reaches.  The collector may still be inside
    // the listener when the gateway stops, so the listener holds this by a
    // shared pointer and finds the pointers cleared after stop().
    struct ListenerTarget {
        std::mutex mutex;
        EventHub* hub = nullptr;
        MqttBridge* mqtt = nullptr;
    };
    std::shared_ptr<ListenerTarget> m_target = std::make_shared<ListenerTarget>();
};

}  // namespace qztgw

#endif  // QZT_TOOLS_QZTD_GATEWAY_GATEWAY_H
