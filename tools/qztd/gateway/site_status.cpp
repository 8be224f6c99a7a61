/*
 * Keeps one retained status topic up to date over an MQTT connection of its own. start() sets the
 * callbacks and the last will, then leaves connecting to the library's thread, which runs the
 * callbacks. Each connection publishes "online" and subscribes to the same topic, so a different
 * value from elsewhere is answered with "online". stop() ends this by raising m_stopping, which
 * the callbacks read from the other thread.
 */
#include "site_status.h"

#include <mosquitto.h>

#include <chrono>
#include <thread>

namespace qztgw {

namespace {

constexpr int kKeepAliveSeconds = 30;

}  // namespace

bool configureClient(mosquitto* client, const MqttConfig& config, std::string& reason) {
    // Reconnect attempts back off from 1 second to at most 5, so a returning broker is found
    // quickly.
    mosquitto_reconnect_delay_set(client, 1, 5, true);
    if (!config.user.empty() &&
        mosquitto_username_pw_set(client, config.user.c_str(),
                                  config.password.empty() ? nullptr : config.password.c_str()) !=
            MOSQ_ERR_SUCCESS) {
        reason = "the MQTT client refused the user name";
        return false;
    }
    if (config.tls) {
        // Exactly one of file and directory is passed: the configured CA file, or the system's
        // certificate directory when none is set.
        const char* caFile = config.caFile.empty() ? nullptr : config.caFile.c_str();
        const char* caPath = caFile == nullptr ? "/etc/ssl/certs" : nullptr;
        if (mosquitto_tls_set(client, caFile, caPath, nullptr, nullptr, nullptr) !=
            MOSQ_ERR_SUCCESS) {
            reason = "the MQTT client refused the TLS settings";
            return false;
        }
    }
    return true;
}

SiteStatus::SiteStatus(const MqttConfig& config, std::string clientId, std::string topic)
    : m_config(config), m_clientId(std::move(clientId)), m_topic(std::move(topic)) {}

SiteStatus::~SiteStatus() {
    stop();
}

bool SiteStatus::start(std::string& reason) {
    m_client = mosquitto_new(m_clientId.c_str(), true, this);
    if (m_client == nullptr) {
        reason = "cannot create the MQTT client";
        return false;
    }
    mosquitto_connect_callback_set(m_client, &SiteStatus::onConnect);
    mosquitto_disconnect_callback_set(m_client, &SiteStatus::onDisconnect);
    mosquitto_message_callback_set(m_client, &SiteStatus::onMessage);
    const std::string offline = "offline";
    // The will travels in the connect request, so it must be set before connecting. It is retained
    // with QoS 1, as publish() sends, so late subscribers see it too.
    if (mosquitto_will_set(m_client, m_topic.c_str(), static_cast<int>(offline.size()),
                           offline.data(), 1, true) != MOSQ_ERR_SUCCESS) {
        reason = "the MQTT client refused the last will";
        return false;
    }
    if (!configureClient(m_client, m_config, reason)) {
        return false;
    }
    // A broker that is not there yet is retried by the client's thread.
    mosquitto_connect_async(m_client, m_config.host.c_str(), m_config.port, kKeepAliveSeconds);
    if (mosquitto_loop_start(m_client) != MOSQ_ERR_SUCCESS) {
        reason = "cannot start the MQTT client thread";
        return false;
    }
    return true;
}

void SiteStatus::stop() {
    if (m_client == nullptr) {
        return;
    }
    // Raised before publishing: the subscription echoes our own "offline" back, and onMessage
    // would otherwise answer it with "online".
    m_stopping = true;
    if (m_connected) {
        // A clean disconnect makes the broker drop the will, so "offline" has to be sent
        // explicitly.
        publish("offline");
    }
    mosquitto_disconnect(m_client);
    // Without force this waits for the client thread to end, which the disconnect above brings
    // about; only then may the client be destroyed.
    mosquitto_loop_stop(m_client, false);
    mosquitto_destroy(m_client);
    m_client = nullptr;
}

void SiteStatus::publish(const std::string& text) {
    mosquitto_publish(m_client, nullptr, m_topic.c_str(), static_cast<int>(text.size()),
                      text.data(), 1, true);
}

void SiteStatus::onConnect(mosquitto*, void* self, int rc) {
    auto* site = static_cast<SiteStatus*>(self);
    if (rc != 0 || site->m_stopping) {
        return;
    }
    site->m_connected = true;
    site->publish("online");
    // The session is clean, so the broker forgets subscriptions and each new connection must
    // subscribe again.
    mosquitto_subscribe(site->m_client, nullptr, site->m_topic.c_str(), 1);
}

void SiteStatus::onDisconnect(mosquitto*, void* self, int) {
    static_cast<SiteStatus*>(self)->m_connected = false;
}

void SiteStatus::onMessage(mosquitto*, void* self, const mosquitto_message* message) {
    auto* site = static_cast<SiteStatus*>(self);
    const std::string text(static_cast<const char*>(message->payload),
                           static_cast<size_t>(message->payloadlen));
    // Another collector's will or clean stop: this one is alive.
    if (text != "online" && !site->m_stopping) {
        site->publish("online");
    }
}

}  // namespace qztgw
