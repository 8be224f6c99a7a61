#include "mqtt_bridge.h"

#include <mosquitto.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "audit.h"
#include "commands.h"
#include "shapes.h"

namespace qztgw {

namespace {

constexpr int kWindow = 100;  // records published but not yet acknowledged
constexpr int kKeepAliveSeconds = 30;
constexpr size_t kRequestQueueLimit = 64;
constexpr auto kStatusInterval = std::chrono::milliseconds(1000);
constexpr auto kRoleRetry = std::chrono::milliseconds(1000);  // a standby asks for the role
constexpr auto kFinalAckWait = std::chrono::milliseconds(1000);

// mosquitto_lib_init() serves the whole process, so it runs once however many bridges are started.
std::once_flag g_libraryInit;

// A reply topic given by a requester: only below the configured prefix, and
// a topic the client library accepts, so a request can never make qztd
// publish as if it were a record, a status or another site.
bool acceptableReplyTopic(const std::string& topic, const std::string& prefix) {
    if (topic.size() <= prefix.size() || topic.size() > 256 || topic.rfind(prefix, 0) != 0 ||
        topic.find_first_of("+#") != std::string::npos) {
        return false;
    }
    return mosquitto_pub_topic_check(topic.c_str()) == MOSQ_ERR_SUCCESS;
}

}  // namespace

MqttBridge::MqttBridge(const MqttConfig& config, GatewayHost& host, Boards& boards)
    : m_config(config), m_host(host), m_boards(boards), m_collectorId(host.collectorId()) {}

MqttBridge::~MqttBridge() {
    stop();
}

std::string MqttBridge::replyPrefix() const {
    return m_config.replyPrefix.empty() ? topic("replies/") : m_config.replyPrefix;
}

// An empty `rest` gives the site's root with its trailing slash, the form acceptableReplyTopic()
// compares with.
std::string MqttBridge::topic(const std::string& rest) const {
    return "qzt/" + m_config.site + "/" + rest;
}

std::string MqttBridge::ownStatusTopic() const {
    return topic("collectors/" + m_collectorId + "/status");
}

bool MqttBridge::start(std::string& reason) {
    std::call_once(g_libraryInit, [] { mosquitto_lib_init(); });
    // From the collector's id, so that two collectors never take each
    // other's session at the broker, and a restart takes its own back.
    std::string id = m_config.clientId;
    if (id.empty()) {
        id = "qztd-" + m_config.site + "-" + m_collectorId;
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
    const std::string offline = "offline";
    if (mosquitto_will_set(m_client, ownStatusTopic().c_str(), static_cast<int>(offline.size()),
                           offline.data(), 1, true) != MOSQ_ERR_SUCCESS) {
        reason = "the MQTT client refused the last will";
        return false;
    }
    if (!configureClient(m_client, m_config, reason)) {
        return false;
    }
    m_site = std::make_unique<SiteStatus>(m_config, id + "-site", topic("service/status"));
    if (!m_site->start(reason)) {
        return false;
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
    if (m_publishing) {
        saveFinalPosition();
    }
    if (m_connected) {
        publishText(ownStatusTopic(), "offline", true);
    }
    if (m_site) {
        m_site->stop();
    }
    mosquitto_disconnect(m_client);
    mosquitto_loop_stop(m_client, false);
    mosquitto_destroy(m_client);
    m_client = nullptr;
}

// Nothing more is sent: the acknowledgements of what is in flight still come
// (for a short while), and the position saved with them is where the next
// publisher of the site goes on, so a clean stop sends no record twice.
void MqttBridge::saveFinalPosition() {
    auto until = std::chrono::steady_clock::now() + kFinalAckWait;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            while (!m_inFlight.empty() && m_inFlight.begin()->second) {
                m_ackedUpTo = m_inFlight.begin()->first;
                m_inFlight.erase(m_inFlight.begin());
            }
            if (m_inFlight.empty() || !m_connected || std::chrono::steady_clock::now() >= until) {
                break;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (m_ackedUpTo != m_savedMark) {
        m_host.saveMark("mqtt position of " + m_config.site, m_ackedUpTo);
    }
}

void MqttBridge::wake() {
    // The flag keeps a wake that comes while the publisher is busy. Callers must not hold m_mutex;
    // publishRecords() calls this after releasing it.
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
    bridge->publishText(bridge->ownStatusTopic(), "online", true);
    mosquitto_subscribe(bridge->m_client, nullptr, bridge->topic("requests/+/+").c_str(), 1);
    std::lock_guard<std::mutex> lock(bridge->m_mutex);
    bridge->m_connected = true;
    bridge->m_reconnected = true;
    bridge->m_wake.notify_one();
}

void MqttBridge::onDisconnect(mosquitto*, void* self, int rc) {
    auto* bridge = static_cast<MqttBridge*>(self);
    // The exchange gives the former state, so one lost connection is logged once and failed
    // retries stay silent. An rc of 0 is our own disconnect.
    const bool wasConnected = bridge->m_connected.exchange(false);
    if (rc != 0 && wasConnected) {
        bridge->m_host.logLine("mqtt: lost the broker, reconnecting");
    }
}

void MqttBridge::onPublish(mosquitto*, void* self, int mid) {
    auto* bridge = static_cast<MqttBridge*>(self);
    std::lock_guard<std::mutex> lock(bridge->m_mutex);
    // Status texts and replies are acknowledged too, but their ids were never noted, so they are
    // passed over here. For a record only the flag is set; publishRecords() moves the mark.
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
    // The command is queued and not run here: it waits for the device's worker, and this thread
    // has to keep serving acknowledgements and keep-alives meanwhile.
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
        followRole();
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
        if (m_publishing) {
            publishRecords();
        }
    }
}

// The site's records are published by one collector at a time: the one that
// holds the role in the store.  Taking it over, a collector goes on from the
// position the last publisher saved; what that one sent and the broker had
// not yet acknowledged is sent again.
void MqttBridge::followRole() {
    auto now = std::chrono::steady_clock::now();
    if (!m_publishing && now - m_roleTried < kRoleRetry) {
        return;
    }
    m_roleTried = now;
    bool holds = m_host.holdsRole("mqtt publisher of " + m_config.site);
    if (holds == m_publishing) {
        return;
    }
    int64_t mark = 0;
    if (holds && !m_host.loadMark("mqtt position of " + m_config.site, mark)) {
        return;  // tried again at the next turn
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_inFlight.clear();
        m_midToId.clear();
        m_ackedUpTo = m_sentUpTo = m_savedMark = mark;
    }
    m_publishing = holds;
    m_host.logLine(holds
                       ? "mqtt: publishing the records of site " + m_config.site +
                             " after record " + std::to_string(mark)
                       : "mqtt: another collector publishes the records of site " + m_config.site);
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
    if (m_ackedUpTo != m_savedMark &&
        m_host.saveMark("mqtt position of " + m_config.site, m_ackedUpTo)) {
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
        if (rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST || rc == MOSQ_ERR_NOMEM) {
            return;  // the connection's trouble: everything is sent again after it
        }
        if (rc != MOSQ_ERR_SUCCESS) {
            // This record cannot be published at all (its topic or payload is
            // refused): it must not hold back the records behind it.
            if (m_unpublishable.insert(row.device).second) {
                m_host.logLine("mqtt: records of " + row.device + " cannot be published (" +
                               mosquitto_strerror(rc) + "); they are skipped");
            }
            m_inFlight[row.id] = true;
            m_sentUpTo = row.id;
            continue;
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
        // Only the collector holding a lane says how it is, and only from
        // what it has seen.
        if (device.state == "standby" || !device.polled) {
            m_lastStatus.erase(device.name);
            continue;
        }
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
            // Stopping alone does not end the loop: requests already queued are still handled, and
            // it returns once the queue is empty.
            if (m_requests.empty()) {
                return;
            }
            request = std::move(m_requests.front());
            m_requests.pop_front();
        }
        handleRequest(request);
    }
}

// The MQTT client names its actor in the request; qztd cannot check it, so
// the row says so (actor_checked false).  Who may publish requests at all is
// the broker's to decide.
void MqttBridge::auditRequest(const std::string& action, const std::string& device,
                              const nlohmann::json& body, const Outcome& outcome) {
    AuditEntry entry;
    entry.actor = body.contains("actor") && body["actor"].is_string() &&
                          !body["actor"].get<std::string>().empty()
                      ? body["actor"].get<std::string>()
                      : "mqtt";
    entry.via = "mqtt";
    entry.action = action;
    entry.target = device;
    entry.parameters = body;
    entry.parameters.erase("actor");
    entry.result = outcome.ok() ? "ok" : outcome.error + ": " + outcome.reason;
    entry.client = "mqtt " + m_config.host + ":" + std::to_string(m_config.port);
    entry.actorChecked = false;
    audit(entry);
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
            !acceptableReplyTopic(body["reply_to"].get<std::string>(), replyPrefix())) {
            m_host.logLine("mqtt: a request with an unusable reply_to ignored");
            return;
        }
        replyTo = body["reply_to"].get<std::string>();
    }
    // Each request is carried out once per site: a lane's by the collector
    // that holds it, anything else (a board, an unknown name) by the
    // publisher of the site.  The others stay silent.
    bool lane = false;
    bool held = false;
    for (const auto& d : m_host.devices()) {
        if (d.name == request.device) {
            lane = true;
            held = d.state != "standby";
        }
    }
    if (lane ? !held : !m_publishing) {
        return;
    }
    Outcome outcome;
    DeviceCommand command;
    if (request.device.find_first_of("+#/") != std::string::npos ||
        request.kind.find('/') != std::string::npos) {
        outcome = failure(400, "malformed request topic");
    } else if (!lane && m_boards.has(request.device)) {
        if (request.kind != "text") {
            outcome = failure(404, "no such command: " + request.kind);
        } else if (parseBoardText(body, command, outcome)) {
            outcome = m_boards.run(request.device, command);
            if (outcome.ok()) {
                outcome.body = command.echo;
                outcome.body["board"] = request.device;
                outcome.body["command"] = request.kind;
                outcome.body["result"] = "ok";
            }
            auditRequest("board.text", request.device, body, outcome);
        }
    } else if (parseControllerCommand(request.kind, body, command, outcome)) {
        outcome = runCommand(m_host, request.device, request.kind, command);
        if (outcome.http != 404) {  // 404: no such lane, nothing was sent
            auditRequest("device." + request.kind, request.device, body, outcome);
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
