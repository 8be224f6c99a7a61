// The gateway over qztd's collector: GatewayHost in terms of Collector, and
// the part that qztd starts once the collector runs.
#include "part.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>

#include "collector.h"
#include "config.h"
#include "console_host.h"
#include "gateway.h"
#include "parts.h"

namespace qztgw {

namespace {

// How long an HTTP or MQTT command waits for the device's worker.  The
// worker takes commands between two records, at the latest after one failed
// exchange with a silent device (a few seconds).
constexpr auto kCommandWait = std::chrono::seconds(15);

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

// Where the MQTT publisher keeps its acknowledged position: beside an SQLite
// database, or in the working folder for a database server.
std::string markFile(const std::string& storeUrl, const std::string& site) {
    const std::string prefix = "sqlite://";
    if (storeUrl.rfind(prefix, 0) == 0) {
        std::string path = storeUrl.substr(prefix.size());
        size_t query = path.find('?');
        return path.substr(0, query) + ".mqtt-" + site;
    }
    return "qztd-mqtt-" + site + ".mark";
}

class CollectorHost : public GatewayHost {
public:
    CollectorHost(qztd::Collector& collector, qztd::Logger& log, std::string markPath)
        : m_collector(collector),
          m_console(collector),
          m_log(log),
          m_markPath(std::move(markPath)) {}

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
            d.lastSeen = s.lastSeen;
            d.backlog = s.backlog;
            d.stored = s.stored;
            d.exchanges = static_cast<uint64_t>(s.framesSent);
            d.failures = static_cast<uint64_t>(s.unanswered);
            d.offlineSince = s.offlineSince;
            d.offlineSinceText = m_console.siteTime(s.offlineSince);
            d.recordsLost = static_cast<uint64_t>(s.recordsLost);
            out.push_back(std::move(d));
        }
        return out;
    }

    bool records(int64_t after, int limit, const std::string& device, std::vector<RecordRow>& out,
                 std::string& reason) override {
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

    RunStatus runOnDevice(const std::string& device,
                          const std::function<void(IVok&)>& command) override {
        bool known = false;
        for (const auto& s : m_collector.snapshot()) {
            known = known || s.name == device;
        }
        if (!known) {
            return RunStatus::UnknownDevice;
        }
        // The command may run after this call gave up waiting; it then
        // reports into its own copy of the state, never into the caller's.
        auto done = std::make_shared<std::function<void(IVok&)>>(command);
        std::future<std::string> future = m_collector.submit(device, [done](IVok& vok) {
            (*done)(vok);
            return std::string();
        });
        if (future.wait_for(kCommandWait) != std::future_status::ready) {
            return RunStatus::Unavailable;
        }
        try {
            future.get();
        } catch (const std::exception&) {
            return RunStatus::Unavailable;
        }
        return RunStatus::Ran;
    }

    void addRecordListener(std::function<void(const RecordRow&)> listener) override {
        m_listeners.push_back(m_collector.addListener(
            [this, listener](const qztd::StoredRecord& r) { listener(m_console.row(r)); }));
    }

    bool loadMark(const std::string&, int64_t& value) override {
        std::ifstream in(m_markPath);
        long long v = 0;
        value = (in >> v) && v > 0 ? v : 0;
        return true;
    }

    // Written to a new file, flushed to disk and renamed over the old one, so
    // a crash leaves either the old or the new position, never a torn one.
    bool saveMark(const std::string&, int64_t value) override {
        const std::string temp = m_markPath + ".new";
        int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) {
            return false;
        }
        std::string text = std::to_string(value) + "\n";
        bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                  ::fsync(fd) == 0;
        ok = ::close(fd) == 0 && ok;
        return ok && std::rename(temp.c_str(), m_markPath.c_str()) == 0;
    }

    void logLine(const std::string& line) override { m_log.event("info", "gateway", "", line); }

private:
    qztd::Collector& m_collector;
    RecordConsole m_console;
    qztd::Logger& m_log;
    std::string m_markPath;
    std::vector<int> m_listeners;
};

class GatewayPart : public qztd::ServicePart {
public:
    GatewayPart(const GatewayConfig& config, qztd::Collector& collector, qztd::Logger& log,
                const std::string& markPath)
        : m_host(collector, log, markPath), m_gateway(config, m_host) {}
    ~GatewayPart() override { m_gateway.stop(); }

    bool start(std::string& error) { return m_gateway.start(error); }

private:
    CollectorHost m_host;
    Gateway m_gateway;
};

}  // namespace

void registerGatewayPart() {
    qztd::addConfigCheck([](const toml::table& document, std::vector<qztd::ConfigError>& errors) {
        std::vector<ConfigProblem> problems;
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
        if (!problems.empty()) {
            error = "gateway: " + problems.front().reason;
            return nullptr;
        }
        if (!gateway.http.enabled && !gateway.mqtt.enabled) {
            return nullptr;
        }
        auto part = std::make_unique<GatewayPart>(gateway, collector, log,
                                                  markFile(config.storeUrl, gateway.mqtt.site));
        if (!part->start(error)) {
            error = "gateway: " + error;
            return nullptr;
        }
        return part;
    });
}

}  // namespace qztgw
