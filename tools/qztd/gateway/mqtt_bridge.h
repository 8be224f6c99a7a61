// qztd on MQTT.  Topics under qzt/<site>/:
//   records/<device>            each stored record, QoS 1, JSON as in the API,
//                               published by one collector of the site
//   devices/<device>/status     the device's state, retained, published by the
//                               collector that holds the device, once it polled
//   collectors/<id>/status      "online" while this collector ([service] id) is
//                               connected, retained; its last will sets "offline"
//   service/status              "online" while any collector of the site is
//                               alive, retained (site_status.h)
//   requests/<name>/<kind>      commands with a JSON body carrying request_id,
//                               optional reply_to: a lane's (barrier, clock,
//                               voice) carried out by the collector that holds
//                               it, a board's (text) by the site's publisher
//   replies/<name>/<kind>       the reply when no reply_to is given
//
// Records are published at least once, by the collector that holds the
// site's publisher role in the store: it follows the store from the last
// position the broker acknowledged, which is kept in the store too, so a
// publish lost with the broker or with qztd is sent again, and a collector
// taking the role over goes on from there.  Nothing here ever waits on the
// broker inside the collector: a committed record only wakes the publisher
// thread.
#ifndef QZT_TOOLS_QZTD_GATEWAY_MQTT_BRIDGE_H
#define QZT_TOOLS_QZTD_GATEWAY_MQTT_BRIDGE_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "boards.h"
#include "commands.h"
#include "config.h"
#include "host.h"
#include "site_status.h"

struct mosquitto;
struct mosquitto_message;

namespace qztgw {

class MqttBridge {
public:
    MqttBridge(const MqttConfig& config, GatewayHost& host, Boards& boards);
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
    void followRole();
    void saveFinalPosition();
    void publishRecords();
    void publishDeviceStates(bool force);
    void commandLoop();
    void handleRequest(const Request& request);
    void auditRequest(const std::string& action, const std::string& device,
                      const nlohmann::json& body, const Outcome& outcome);
    std::string topic(const std::string& rest) const;
    std::string replyPrefix() const;
    std::string ownStatusTopic() const;
    void publishText(const std::string& topic, const std::string& text, bool retain);

    MqttConfig m_config;
    GatewayHost& m_host;
    Boards& m_boards;
    std::string m_collectorId;
    std::unique_ptr<SiteStatus> m_site;
    mosquitto* m_client = nullptr;
    // This collector publishes the site's records (and carries out its
    // boards' requests); set by the publisher thread.
    std::atomic<bool> m_publishing{false};
    std::chrono::steady_clock::time_point m_roleTried{};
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
    std::set<std::string> m_unpublishable;          // devices whose failure was logged

    std::mutex m_requestMutex;
    std::condition_variable m_requestReady;
    std::deque<Request> m_requests;

    std::thread m_publisher;
    std::thread m_commander;
};

}  // namespace qztgw

#endif  // QZT_TOOLS_QZTD_GATEWAY_MQTT_BRIDGE_H
