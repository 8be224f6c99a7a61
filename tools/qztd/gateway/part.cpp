// The gateway over qztd's collector: GatewayHost in terms of Collector, and
// the part that qztd starts once the collector runs.
#include "part.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>

#include "collector.h"
#include "config.h"
#include "console_host.h"
#include "gateway.h"
#include "parts.h"
#include "queued_command.h"

namespace qztgw {

namespace {

// How long an HTTP or MQTT command waits for the device's worker.  The
// worker takes commands between two records, at the latest after one failed
// exchange with a silent device (a few seconds).
constexpr auto kCommandWait = std::chrono::seconds(15);
// A command taken by the worker ends within its exchange's timeouts (a few
// seconds); this only bounds the wait should that ever fail.
constexpr auto kCommandRunLimit = std::chrono::seconds(60);

// The names of the tables under "device", in document order. A missing or non-array "device" gives
// an empty list, and an entry that is not a table or has no string name is passed over, so the
// list can be shorter than the array. The config check and the start both use it, so both judge
// the gateway's settings against the same names.
std::vector<std::string> controllerNames(const toml::table& document) {
    std::vector<std::string> names;
    if (const toml::array* devices = document["device"].as_array()) {
        for (const auto& d : *devices) {
            if (const toml::table* t = d.as_table()) {
                if (auto name = (*t)["name"].value<std::string>()) {
                    names.push_back(*name);
                }
            }
        }
    }
    return names;
}

// Turns the gateway's questions into calls on the collector and its store, and converts the
// answers to the gateway's own types. Store access goes through m_collector.store() at each call,
// and a null store counts as a failure or as no new data. MqttBridge calls in from its publisher
// and command threads.
class CollectorHost : public GatewayHost {
public:
    CollectorHost(qztd::Collector& collector, qztd::Logger& log)
        : m_collector(collector), m_console(collector), m_log(log) {}

    // The registered callbacks capture this, so they must be gone from the collector before the
    // members they use are destroyed.
    ~CollectorHost() override {
        for (int id : m_listeners) {
            m_collector.removeListener(id);
        }
    }

    std::vector<DeviceState> devices() override {
        std::vector<DeviceState> out;
        for (const auto& s : m_collector.snapshot()) {
            DeviceState d;
            d.name = s.name;
            d.address = s.address;
            d.port = s.port;
            d.online = s.online;
            d.owner = s.owner;
            // MqttBridge compares with the word "standby" to leave a lane's status and requests to
            // its owner, so the spelling matters. For such a lane, polled and backlog keep their
            // defaults and online is forced to false, whatever the snapshot says.
            if (s.state == "owned elsewhere") {
                d.state = "standby";
                d.online = false;
            } else {
                d.state = s.online ? "online" : "offline";
                // A lane still "starting" reads "offline" here but is not polled;
                // publishDeviceStates uses that to hold back a status until the lane has really
                // been asked.
                d.polled = s.state != "starting";
                d.backlog = s.backlog;
            }
            d.lastSeen = s.lastSeen;
            d.stored = s.stored;
            d.exchanges = static_cast<uint64_t>(s.framesSent);
            d.failures = static_cast<uint64_t>(s.unanswered);
            d.offlineSince = s.offlineSince;
            d.offlineSinceText = m_console.siteTime(s.offlineSince);
            d.lastSeenText = m_console.siteTime(s.lastSeen);
            d.recordsLost = static_cast<uint64_t>(s.recordsLost);
            out.push_back(std::move(d));
        }
        return out;
    }

    bool records(int64_t after, int limit, const std::string& device, std::vector<RecordRow>& out,
                 std::string& reason) override {
        // Read into a local list first: on failure the caller's rows stay as they were, and on
        // success they are replaced, not added to.
        std::vector<qztd::StoredRecord> rows;
        if (!m_collector.records(after, limit, device, rows, reason)) {
            return false;
        }
        out.clear();
        out.reserve(rows.size());
        for (const auto& r : rows) {
            out.push_back(m_console.row(r));
        }
        return true;
    }

    QueryStatus searchRecords(const QueryParams& filters, const Paging& paging,
                              std::vector<RecordRow>& out, std::string& reason) override {
        return m_console.search(filters, paging, out, reason);
    }
    QueryStatus stats(const QueryParams& params, StatsTable& out, std::string& reason) override {
        return m_console.stats(params, out, reason);
    }
    std::vector<std::string> fieldNames() override { return m_console.fieldNames(); }

    StoreHealth storeHealth() override {
        qztd::StoreHealth h = m_collector.storeHealth();
        StoreHealth out;
        out.ok = h.ok;
        out.reason = h.error;
        out.commits = static_cast<uint64_t>(h.commits);
        out.batches = static_cast<uint64_t>(h.batches);
        out.commitSeconds = h.commitSeconds;
        out.waitSeconds = h.waitSeconds;
        out.lastCommitSeconds = h.lastCommitSeconds;
        return out;
    }

    RunStatus runOnDevice(const std::string& device, DeviceJob command,
                          std::string& result) override {
        bool known = false;
        for (const auto& s : m_collector.snapshot()) {
            if (s.name == device) {
                known = true;
                // Two collectors talking to one controller could take each
                // other's answers, and the owner's deletions with them.
                if (s.state == "owned elsewhere") {
                    // With HeldElsewhere, result carries the owner's name instead of a device's
                    // answer.
                    result = s.owner;
                    return RunStatus::HeldElsewhere;
                }
            }
        }
        if (!known) {
            return RunStatus::UnknownDevice;
        }
        // Shared between this call and the queued lambda, so the job stays alive for the worker
        // even if the wait here ends first.
        auto job = std::make_shared<QueuedCommand>(std::move(command));
        std::future<std::string> queued =
            m_collector.submit(device, [job](IVok& vok) { return job->runOnWorker(vok); });
        return job->await(queued, kCommandWait, kCommandRunLimit, result, m_stopping);
    }

    // qztd stops: commands still queued are withdrawn at once (503, nothing
    // sent) rather than holding the HTTP workers for their whole wait.
    void stopping() { m_stopping = true; }

    void addRecordListener(std::function<void(const RecordRow&)> listener) override {
        // Each record is converted to a RecordRow before the listener sees it. The id returned is
        // kept for the destructor; no lock guards the list, so listeners are to be added from one
        // thread at a time.
        m_listeners.push_back(m_collector.addListener(
            [this, listener](const qztd::StoredRecord& r) { listener(m_console.row(r)); }));
    }

    bool loadMark(const std::string& name, int64_t& value) override {
        std::string error;
        qztd::Store* store = m_collector.store();
        // Success ends the expression at once; a null store or a failed load falls through to
        // failedOnce, which logs and returns false. On false, followRole does not take up
        // publishing and asks again after kRoleRetry.
        return (store != nullptr && store->loadPosition(name, value, error)) ||
               failedOnce("cannot read \"" + name + "\" from the store: " + error);
    }

    bool saveMark(const std::string& name, int64_t value) override {
        std::string error;
        qztd::Store* store = m_collector.store();
        // On false, publishRecords leaves its saved mark unchanged, so the next pass tries the
        // same or a later position again.
        return (store != nullptr && store->advancePosition(name, value, error)) ||
               failedOnce("cannot save \"" + name + "\" in the store: " + error);
    }

    bool holdsRole(const std::string& role) override {
        std::string reason;
        qztd::Store* store = m_collector.store();
        // Asking is also claiming. The reason is dropped, so a store that fails looks the same as
        // a role held by another collector, and in both cases the bridge stops publishing.
        return store != nullptr && store->claimRole(role, reason);
    }

    std::string collectorId() override { return m_collector.config().collectorId; }

    void logLine(const std::string& line) override { m_log.event("info", "gateway", "", line); }

private:
    // A failing store is logged by the collector; this says once that the
    // MQTT position could not follow.
    bool failedOnce(const std::string& line) {
        // The exchange lets just one of several threads log. The flag is shared by loads and saves
        // and is not cleared again, so after a failed load a later failed save adds no line.
        if (!m_markFailed.exchange(true)) {
            m_log.event("error", "gateway", "", line);
        }
        return false;
    }

    // Counted again at most every few seconds: a count is a scan of the
    // device's index, and scrapes may come often.
    std::map<std::string, int64_t> recordsInStore() override {
        // Held during the scan too: a second caller waits and then gets the fresh counts instead
        // of scanning again.
        std::lock_guard<std::mutex> lock(m_countMutex);
        auto now = std::chrono::steady_clock::now();
        qztd::Store* store = m_collector.store();
        // With counts taken at 0 s, a call at 3 s gets the kept ones and a call at 5 s scans
        // again. An empty map is recounted at once, whatever its age; without a store the last
        // counts are returned.
        if (store != nullptr && (m_counts.empty() || now - m_countedAt >= kCountInterval)) {
            m_countedAt = now;
            std::map<std::string, int64_t> counts;
            for (const auto& d : m_collector.config().devices) {
                int64_t n = 0;
                std::string ignored;
                // A device whose count fails is left out of the map rather than shown as zero.
                if (store->countRecords(d.name, n, ignored)) {
                    counts[d.name] = n;
                }
            }
            m_counts = std::move(counts);
        }
        return m_counts;
    }

    qztd::Collector& m_collector;
    RecordConsole m_console;
    std::atomic<bool> m_stopping{false};
    qztd::Logger& m_log;
    std::vector<int> m_listeners;
    static constexpr auto kCountInterval = std::chrono::seconds(5);
    // Guards m_countedAt and m_counts, which change together.
    std::mutex m_countMutex;
    std::chrono::steady_clock::time_point m_countedAt{};
    std::map<std::string, int64_t> m_counts;
    std::atomic<bool> m_markFailed{false};
};

class GatewayPart : public qztd::ServicePart {
public:
    GatewayPart(const GatewayConfig& config, qztd::Collector& collector, qztd::Logger& log)
        : m_host(collector, log), m_gateway(config, m_host) {}
    ~GatewayPart() override {
        // Must come before the stop: a thread the stop waits for may be inside runOnDevice, and
        // would otherwise sit out its full wait.
        m_host.stopping();
        m_gateway.stop();
    }

    bool start(std::string& error) { return m_gateway.start(error); }

private:
    // Declared before m_gateway, which holds on to it: the host is built first and destroyed last.
    CollectorHost m_host;
    Gateway m_gateway;
};

}  // namespace

void registerGatewayPart() {
    qztd::addConfigCheck([](const toml::table& document, std::vector<qztd::ConfigError>& errors) {
        std::vector<ConfigProblem> problems;
        // The settings read are thrown away here; only the problems count, and each is passed on
        // with its line.
        readGatewayConfig(document, controllerNames(document), problems);
        for (const auto& p : problems) {
            errors.push_back({p.line, p.reason});
        }
    });
    qztd::addServicePart([](qztd::Collector& collector, qztd::Logger& log,
                            std::string& error) -> std::unique_ptr<qztd::ServicePart> {
        std::vector<ConfigProblem> problems;
        const qztd::Config& config = collector.config();
        GatewayConfig gateway =
            readGatewayConfig(config.document, controllerNames(config.document), problems);
        // Only the first problem is reported, without its line.
        if (!problems.empty()) {
            error = "gateway: " + problems.front().reason;
            return nullptr;
        }
        // Boards alone are worth a gateway too: other parts drive them through it.
        if (!gateway.http.enabled && !gateway.mqtt.enabled && gateway.boards.empty()) {
            // Null with error untouched means there is nothing to run; the failing paths set error
            // before they return null.
            return nullptr;
        }
        auto part = std::make_unique<GatewayPart>(gateway, collector, log);
        // On failure the return destroys the part, so its destructor calls stop() on a gateway
        // that may have started only halfway. Gateway::stop() has to cope with that, as
        // MqttBridge::stop() does by returning when it has no client.
        if (!part->start(error)) {
            error = "gateway: " + error;
            return nullptr;
        }
        return part;
    });
}

}  // namespace qztgw
