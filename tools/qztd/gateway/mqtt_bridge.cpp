#include "mqtt_bridge.h"

#include <mosquitto.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <set>

#include "commands.h"
#include "shapes.h"

namespace qztgw {

namespace {

constexpr int kWindow = 100;  // records published but not yet acknowledged
constexpr int kKeepAliveSeconds = 30;
constexpr size_t kRequestQueueLimit = 64;
constexpr auto kStatusInterval = std::chrono::milliseconds(1000);
const char* const kMarkName = "mqtt.acknowledged";

std::once_flag g_libraryInit;

// A reply topic given by a requester: a plain topic outside our own tree,
// or in our replies/ branch, so a request can never make qztd publish as if
// it were a record or a status.
bool acceptableReplyTopic(const std::string& topic, const std::string& ownRoot) {
    if (topic.empty() || topic.size() > 256 || topic.find_first_of("+#") != std::string::npos) {
        return false;
    }
    if (topic.rfind(ownRoot, 0) == 0) {
        return topic.rfind(ownRoot + "replies/", 0) == 0;
    }
    return mosquitto_pub_topic_check(topic.c_str()) == MOSQ_ERR_SUCCESS;
}

}  // namespace

MqttBridge::MqttBridge(const MqttConfig& config, GatewayHost& host)
    : m_config(config), m_host(host) {}

MqttBridge::~MqttBridge() {
    stop();
}

std::string MqttBridge::topic(const std::string& rest) const {
    return "qzt/" + m_config.site + "/" + rest;
}

bool MqttBridge::start(std::string& reason) {
    std::call_once(g_libraryInit, [] { mosquitto_lib_init(); });
    std::string id = m_config.clientId;
    if (id.empty()) {
        id = "qztd-" + m_config.site + "-" + std::to_string(getpid());
    }
    m_client = mosquitto_new(id.c_str(), true, this);
    if (m_client == nullptr) {
        reason = "cannot create the MQTT client";
        return false;
    }
    mosquitto_connect_callback_set(m_client, &MqttBridge::onConnect);
    mosquitto_disconnect_callback_set(m_client, &MqttBridge::onDisconnect);
    mosquitto_publish_callback_set(m_client, &MqttBridge::onPublish);
    mosquitto_message_callback_set(m_client, &MqttBridge::onMessage);
    mosquitto_max_inflight_messages_set(m_client, kWindow);
    mosquitto_reconnect_delay_set(m_client, 1, 5, true);
    const std::string offline = "offline";
    if (mosquitto_will_set(m_client, topic("service/status").c_str(),
                           static_cast<int>(offline.size()), offline.data(), 1,
                           true) != MOSQ_ERR_SUCCESS) {
        reason = "the MQTT client refused the last will";
        return false;
    }
    if (!m_config.user.empty() &&
        mosquitto_username_pw_set(
            m_client, m_config.user.c_str(),
            m_config.password.empty() ? nullptr : m_config.password.c_str()) != MOSQ_ERR_SUCCESS) {
        reason = "the MQTT client refused the user name";
        return false;
    }
    if (m_config.tls) {
        const char* caFile = m_config.caFile.empty() ? nullptr : m_config.caFile.c_str();
        const char* caPath = caFile == nullptr ? "/etc/ssl/certs" : nullptr;
        if (mosquitto_tls_set(m_client, caFile, caPath, nullptr, nullptr, nullptr) !=
            MOSQ_ERR_SUCCESS) {
            reason = "the MQTT client refused the TLS settings";
            return false;
        }
    }
    int64_t mark = 0;
    if (m_host.loadMark(kMarkName, mark)) {
        m_ackedUpTo = m_sentUpTo = m_savedMark = mark;
    }
    int rc =
        mosquitto_connect_async(m_client, m_config.host.c_str(), m_config.port, kKeepAliveSeconds);
    if (rc != MOSQ_ERR_SUCCESS) {
        // Not fatal: the client's loop keeps trying; collection goes on.
        m_host.logLine("mqtt: broker " + m_config.host + ":" + std::to_string(m_config.port) +
                       " not reachable yet (" + mosquitto_strerror(rc) + "), retrying");
    }
    if (mosquitto_loop_start(m_client) != MOSQ_ERR_SUCCESS) {
        reason = "cannot start the MQTT client thread";
        return false;
    }
    m_publisher = std::thread([this] { publisherLoop(); });
    m_commander = std::thread([this] { commandLoop(); });
    return true;
}

void MqttBridge::stop() {
    if (m_client == nullptr) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
        m_wake.notify_all();
    }
    {
        std::lock_guard<std::mutex> lock(m_requestMutex);
        m_requestReady.notify_all();
    }
    if (m_publisher.joinable()) {
        m_publisher.join();
    }
    if (m_commander.joinable()) {
        m_commander.join();
    }
    if (m_connected) {
        publishText(topic("service/status"), "offline", true);
    }
    mosquitto_disconnect(m_client);
    mosquitto_loop_stop(m_client, false);
    mosquitto_destroy(m_client);
    m_client = nullptr;
}

void MqttBridge::wake() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_woken = true;
    m_wake.notify_one();
}

void MqttBridge::publishRetained(const std::string& rest, const std::string& text) {
    std::lock_guard<std::mutex> lock(m_retainedMutex);
    m_retained[topic(rest)] = text;
    if (m_connected && m_client != nullptr) {
        publishText(topic(rest), text, true);
    }
}

void MqttBridge::onConnect(mosquitto*, void* self, int rc) {
    auto* bridge = static_cast<MqttBridge*>(self);
    if (rc != 0) {
        // Said once, not at every retry.
        std::string line =
            std::string("mqtt: the broker refused the connection: ") + mosquitto_connack_string(rc);
        if (line != bridge->m_lastRefusal) {
            bridge->m_host.logLine(line);
            bridge->m_lastRefusal = line;
        }
        return;
    }
    bridge->m_lastRefusal.clear();
    bridge->m_host.logLine("mqtt: connected to " + bridge->m_config.host + ":" +
                           std::to_string(bridge->m_config.port));
    bridge->publishText(bridge->topic("service/status"), "online", true);
    mosquitto_subscribe(bridge->m_client, nullptr, bridge->topic("requests/+/+").c_str(), 1);
    std::lock_guard<std::mutex> lock(bridge->m_mutex);
    bridge->m_connected = true;
    bridge->m_reconnected = true;
    bridge->m_wake.notify_one();
}

void MqttBridge::onDisconnect(mosquitto*, void* self, int rc) {
    auto* bridge = static_cast<MqttBridge*>(self);
    const bool wasConnected = bridge->m_connected.exchange(false);
    if (rc != 0 && wasConnected) {
        bridge->m_host.logLine("mqtt: lost the broker, reconnecting");
    }
}

void MqttBridge::onPublish(mosquitto*, void* self, int mid) {
    auto* bridge = static_cast<MqttBridge*>(self);
    std::lock_guard<std::mutex> lock(bridge->m_mutex);
    auto it = bridge->m_midToId.find(mid);
    if (it == bridge->m_midToId.end()) {
        return;
    }
    auto flight = bridge->m_inFlight.find(it->second);
    if (flight != bridge->m_inFlight.end()) {
        flight->second = true;
    }
    bridge->m_midToId.erase(it);
    bridge->m_wake.notify_one();
}

void MqttBridge::onMessage(mosquitto*, void* self, const mosquitto_message* message) {
    auto* bridge = static_cast<MqttBridge*>(self);
    // qzt/<site>/requests/<device>/<kind>
    const std::string prefix = bridge->topic("requests/");
    std::string name = message->topic;
    if (name.rfind(prefix, 0) != 0) {
        return;
    }
    std::string rest = name.substr(prefix.size());
    size_t slash = rest.find('/');
    if (slash == std::string::npos) {
        return;
    }
    Request request{rest.substr(0, slash), rest.substr(slash + 1),
                    std::string(static_cast<const char*>(message->payload),
                                static_cast<size_t>(message->payloadlen))};
    std::lock_guard<std::mutex> lock(bridge->m_requestMutex);
    if (bridge->m_requests.size() >= kRequestQueueLimit) {
        bridge->m_host.logLine("mqtt: too many requests waiting; one dropped");
        return;
    }
    bridge->m_requests.push_back(std::move(request));
    bridge->m_requestReady.notify_one();
}

void MqttBridge::publishText(const std::string& name, const std::string& text, bool retain) {
    mosquitto_publish(m_client, nullptr, name.c_str(), static_cast<int>(text.size()), text.data(),
                      1, retain);
}

void MqttBridge::publisherLoop() {
    auto lastStatus = std::chrono::steady_clock::now() - kStatusInterval;
    for (;;) {
        bool reconnected = false;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_wake.wait_for(lock, std::chrono::milliseconds(250),
                            [this] { return m_stopping || m_woken || m_reconnected; });
            if (m_stopping) {
                return;
            }
            m_woken = false;
            reconnected = m_reconnected;
            m_reconnected = false;
            if (reconnected) {
                // What the broker never acknowledged is sent again.
                m_sentUpTo = m_ackedUpTo;
                m_inFlight.clear();
                m_midToId.clear();
            }
        }
        if (!m_connected) {
            continue;
        }
        auto now = std::chrono::steady_clock::now();
        if (reconnected || now - lastStatus >= kStatusInterval) {
            publishDeviceStates(reconnected);
            lastStatus = now;
        }
        if (reconnected) {
            std::lock_guard<std::mutex> lock(m_retainedMutex);
            for (const auto& [name, text] : m_retained) {
                publishText(name, text, true);
            }
        }
        publishRecords();
    }
}

void MqttBridge::publishRecords() {
    int64_t after;
    int room;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Acknowledged records at the front of the window move the mark on.
        while (!m_inFlight.empty() && m_inFlight.begin()->second) {
            m_ackedUpTo = m_inFlight.begin()->first;
            m_inFlight.erase(m_inFlight.begin());
        }
        after = m_sentUpTo;
        room = kWindow - static_cast<int>(m_inFlight.size());
    }
    if (m_ackedUpTo != m_savedMark && m_host.saveMark(kMarkName, m_ackedUpTo)) {
        m_savedMark = m_ackedUpTo;
    }
    if (room <= 0) {
        return;
    }
    std::vector<RecordRow> rows;
    std::string reason;
    if (!m_host.records(after, room, "", rows, reason)) {
        return;  // the store fails; the next wake tries again
    }
    // A store shared by many sites holds other collectors' records too;
    // only this site's devices are published here.
    std::set<std::string> own;
    for (const auto& d : m_host.devices()) {
        own.insert(d.name);
    }
    for (const auto& row : rows) {
        if (own.count(row.device) == 0) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_inFlight[row.id] = true;
            m_sentUpTo = row.id;
            continue;
        }
        const std::string text =
            recordJson(row).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_connected || m_reconnected) {
            return;
        }
        int mid = 0;
        int rc = mosquitto_publish(m_client, &mid, topic("records/" + row.device).c_str(),
                                   static_cast<int>(text.size()), text.data(), 1, false);
        if (rc != MOSQ_ERR_SUCCESS) {
            return;
        }
        m_inFlight[row.id] = false;
        m_midToId[mid] = row.id;
        m_sentUpTo = row.id;
    }
    if (static_cast<int>(rows.size()) == room) {
        wake();  // more may be waiting
    }
}

void MqttBridge::publishDeviceStates(bool force) {
    if (force) {
        m_lastStatus.clear();
    }
    for (const auto& device : m_host.devices()) {
        nlohmann::json j = deviceJson(device);
        j["status"] = device.online ? "online" : "offline";
        // The backlog and counts change with every record; the retained
        // status follows them at most once per interval.
        std::string text = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        auto& last = m_lastStatus[device.name];
        if (last != text) {
            publishText(topic("devices/" + device.name + "/status"), text, true);
            last = text;
        }
    }
}

void MqttBridge::commandLoop() {
    for (;;) {
        Request request;
        {
            std::unique_lock<std::mutex> lock(m_requestMutex);
            m_requestReady.wait(lock, [this] {
                std::lock_guard<std::mutex> inner(m_mutex);
                return m_stopping || !m_requests.empty();
            });
            if (m_requests.empty()) {
                return;
            }
            request = std::move(m_requests.front());
            m_requests.pop_front();
        }
        handleRequest(request);
    }
}

void MqttBridge::handleRequest(const Request& request) {
    nlohmann::json body = nlohmann::json::parse(request.payload, nullptr, false);
    if (!body.is_object() || !body.contains("request_id") ||
        !(body["request_id"].is_string() || body["request_id"].is_number_integer())) {
        m_host.logLine("mqtt: a request to " + request.device + " without request_id ignored");
        return;
    }
    std::string replyTo = topic("replies/" + request.device + "/" + request.kind);
    if (body.contains("reply_to")) {
        if (!body["reply_to"].is_string() ||
            !acceptableReplyTopic(body["reply_to"].get<std::string>(), topic(""))) {
            m_host.logLine("mqtt: a request with an unusable reply_to ignored");
            return;
        }
        replyTo = body["reply_to"].get<std::string>();
    }
    Outcome outcome;
    DeviceCommand command;
    if (request.device.find_first_of("+#/") != std::string::npos ||
        request.kind.find('/') != std::string::npos) {
        outcome = failure(400, "malformed request topic");
    } else if (parseControllerCommand(request.kind, body, command, outcome)) {
        std::string result;
        RunStatus ran =
            m_host.runOnDevice(request.device, [&](IVok& vok) { result = command.run(vok); });
        if (ran == RunStatus::UnknownDevice) {
            outcome = failure(404, "no device named " + request.device);
        } else if (ran == RunStatus::Unavailable) {
            outcome = failure(503, "the device's worker is busy or stopping; nothing was sent");
        } else {
            outcome = outcomeOfResult(result);
            outcome.body = command.echo;
            outcome.body["device"] = request.device;
            outcome.body["command"] = request.kind;
            outcome.body["result"] = "ok";
        }
    }
    nlohmann::json reply = outcome.toJson();
    reply["request_id"] = body["request_id"];
    reply["code"] = outcome.http;
    if (m_connected) {
        publishText(replyTo, reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                    false);
    }
}

}  // namespace qztgw
