// The site's retained `qzt/<site>/service/status`: "online" while any
// collector of the site is alive, "offline" once the last one has stopped or
// died.
//
// MQTT gives one last will per connection, and the main connection's will is
// the collector's own status (collectors/<id>/status).  So the site status
// has a connection of its own: its will sets "offline", and every collector
// that is alive watches the topic and puts "online" back at once when
// another's will or clean stop has set "offline".
#ifndef QZT_TOOLS_QZTD_GATEWAY_SITE_STATUS_H
#define QZT_TOOLS_QZTD_GATEWAY_SITE_STATUS_H

#include <atomic>
#include <string>

#include "config.h"

struct mosquitto;
struct mosquitto_message;

namespace qztgw {

class SiteStatus {
public:
    SiteStatus(const MqttConfig& config, std::string clientId, std::string topic);
    ~SiteStatus();

    // Connects in the background (retrying); false for a setting the
    // client library refuses.
    bool start(std::string& reason);
    // Publishes "offline" (the others alive put "online" back) and disconnects.
    void stop();

private:
    static void onConnect(mosquitto*, void* self, int rc);
    static void onDisconnect(mosquitto*, void* self, int rc);
    static void onMessage(mosquitto*, void* self, const mosquitto_message* message);
    void publish(const std::string& text);

    MqttConfig m_config;
    std::string m_clientId;
    std::string m_topic;
    mosquitto* m_client = nullptr;
    std::atomic<bool> m_connected{false};
    std::atomic<bool> m_stopping{false};
};

// Sets the broker, user and TLS settings of `config` on a client; false
// with a reason when the library refuses one.
bool configureClient(mosquitto* client, const MqttConfig& config, std::string& reason);

}  // namespace qztgw

#endif  // QZT_TOOLS_QZTD_GATEWAY_SITE_STATUS_H
