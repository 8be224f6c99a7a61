// qztd on MQTT.  Topics under qzt/<site>/:
//   records/<device>            each stored record, QoS 1, JSON as in the API
//   devices/<device>/status     the device's state, retained
//   service/status              "online" while qztd is connected, retained;
//                               the last will sets "offline"
//   requests/<device>/<kind>    commands (kind barrier, clock or voice) with a
//                               JSON body carrying request_id, optional reply_to
//   replies/<device>/<kind>     the reply when no reply_to is given
//
// Records are published at least once: the publisher follows the store from
// the last position the broker acknowledged, which is kept in the store, so a
// publish lost with the broker or with qztd is sent again.  Nothing here ever
// waits on the broker inside the collector: a committed record only wakes the
// publisher thread.
#ifndef QZT_TOOLS_QZTD_GATEWAY_MQTT_BRIDGE_H
#define QZT_TOOLS_QZTD_GATEWAY_MQTT_BRIDGE_H

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "config.h"
#include "host.h"

struct mosquitto;
struct mosquitto_message;

namespace qztgw {

class MqttBridge {
public:
    MqttBridge(const MqttConfig& config, GatewayHost& host);
    ~MqttBridge();

    // Starts connecting (in the background: a broker that is not there yet
    // is retried) and the publisher; false only for a setting the client
    // library refuses.
    bool start(std::string& reason);
    // Publishes "offline", disconnects and joins the threads.
    void stop();
    // From the collector's listener: there is a new record to publish.
    void wake();
    // A retained message on qzt/<site>/<rest> (a zone's state, say): sent now
    // when connected, and the latest of each topic again after every connect.
    void publishRetained(const std::string& rest, const std::string& text);

private:
    struct Request {
        std::string device;
        std::string kind;
        std::string payload;
    };

    static void onConnect(mosquitto*, void* self, int rc);
    static void onDisconnect(mosquitto*, void* self, int rc);
    static void onPublish(mosquitto*, void* self, int mid);
    static void onMessage(mosquitto*, void* self, const mosquitto_message* message);

    void publisherLoop();
    void publishRecords();
    void publishDeviceStates(bool force);
    void commandLoop();
    void handleRequest(const Request& request);
    std::string topic(const std::string& rest) const;
    void publishText(const std::string& topic, const std::string& text, bool retain);

    MqttConfig m_config;
    GatewayHost& m_host;
    mosquitto* m_client = nullptr;
    std::atomic<bool> m_connected{false};
    std::string m_lastRefusal;  // the client thread's last refusal logged
    bool m_stopping = false;    // guarded by m_mutex

    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_woken = false;
    bool m_reconnected = false;
    int64_t m_ackedUpTo = 0;  // every record up to this id is acknowledged
    int64_t m_sentUpTo = 0;   // published up to this id (since the last connect)
    int64_t m_savedMark = 0;
    std::map<int64_t, bool> m_inFlight;  // record id -> acknowledged
    std::map<int, int64_t> m_midToId;
    std::map<std::string, std::string> m_lastStatus;  // device -> retained JSON
    std::mutex m_retainedMutex;
    std::map<std::string, std::string> m_retained;  // topic -> latest publishRetained text

    std::mutex m_requestMutex;
    std::condition_variable m_requestReady;
    std::deque<Request> m_requests;

    std::thread m_publisher;
    std::thread m_commander;
};

}  // namespace qztgw

#endif  // QZT_TOOLS_QZTD_GATEWAY_MQTT_BRIDGE_H
