// The MQTT publisher against a real mosquitto broker, fed by a host of
// records in memory: a record whose topic the client library refuses is
// skipped (logged once), and every other record, of every device, is still
// published.  Names like that are refused by `qztd check`, so only a host of
// its own can hand the publisher one.
#include <gtest/gtest.h>

#include <mutex>

#include "boards.h"
#include "config.h"
#include "harness.h"
#include "host.h"
#include "mqtt_bridge.h"

using namespace gwtest;

namespace {

// Serves a fixed set of rows through the host interface, so the test decides exactly which records
// and device names the bridge meets. The remaining overrides give the plainest answer that lets
// the bridge run.
class RecordsHost : public qztgw::GatewayHost {
public:
    explicit RecordsHost(std::vector<qztgw::RecordRow> rows) : m_rows(std::move(rows)) {}

    std::vector<qztgw::DeviceState> devices() override {
        std::vector<qztgw::DeviceState> out;
        // The middle name holds '#', an MQTT wildcard that a topic to publish to may not contain.
        // It sits between two good names, so stopping at it would also lose lane-3.
        for (const char* name : {"lane-1", "lane#2", "lane-3"}) {
            qztgw::DeviceState d;
            d.name = name;
            d.state = "online";
            d.online = true;
            out.push_back(d);
        }
        return out;
    }
    bool records(int64_t after, int limit, const std::string&, std::vector<qztgw::RecordRow>& out,
                 std::string&) override {
        out.clear();
        // `after` is exclusive and the rows stay in the ascending id order the test built: after 0
        // with limit 10 gives ids 1 to 10, after 10 gives 11 to 20. Past the last id the result is
        // empty, yet still a success.
        for (const auto& r : m_rows) {
            if (r.id > after && static_cast<int>(out.size()) < limit) {
                out.push_back(r);
            }
        }
        return true;
    }
    qztgw::StoreHealth storeHealth() override { return {}; }
    std::map<std::string, int64_t> recordsInStore() override { return {}; }
    qztgw::RunStatus runOnDevice(const std::string&, qztgw::DeviceJob, std::string&) override {
        return qztgw::RunStatus::UnknownDevice;
    }
    void addRecordListener(std::function<void(const qztgw::RecordRow&)>) override {}
    bool loadMark(const std::string&, int64_t& value) override {
        // Ids start at 1, so a mark of 0 puts every row still ahead.
        value = 0;
        return true;
    }
    bool saveMark(const std::string&, int64_t) override { return true; }
    bool holdsRole(const std::string&) override { return true; }
    std::string collectorId() override { return "test"; }
    void logLine(const std::string& line) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_log.push_back(line);
    }
    std::vector<std::string> log() {
        // The copy is made under the lock, so the caller can walk it while another thread still
        // logs.
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_log;
    }

private:
    std::vector<qztgw::RecordRow> m_rows;
    std::mutex m_mutex;
    std::vector<std::string> m_log;
};

}  // namespace

TEST(MqttPublish, ARecordThatCannotBePublishedHoldsBackNoOther) {
    TempDir dir;
    Broker broker(dir);
    std::vector<qztgw::RecordRow> rows;
    const char* devices[] = {"lane-1", "lane#2", "lane-3"};
    for (int64_t id = 1; id <= 30; ++id) {
        qztgw::RecordRow r;
        r.id = id;
        // Ids 3, 6, ... 30 go to lane-1, 1, 4, ... 28 to lane#2 and 2, 5, ... 29 to lane-3: ten
        // each, with a refused record as the very first.
        r.device = devices[id % 3];
        r.payload = "00";
        r.collectedAt = "2027-01-01T00:00:00.000Z";
        rows.push_back(r);
    }
    RecordsHost host(rows);
    MqttClient watcher(broker.port(), "qzt/test/records/#");
    // The watcher must be connected before the bridge starts, as a broker does not pass on earlier
    // non-retained messages to a late subscriber.
    ASSERT_TRUE(waitUntil([&] { return watcher.connected(); }, 5s));
    qztgw::MqttConfig config;
    config.enabled = true;
    config.port = broker.port();
    config.site = "test";
    qztgw::Boards boards;
    std::string reason;
    ASSERT_TRUE(boards.open({}, reason));
    qztgw::MqttBridge bridge(config, host, boards);
    ASSERT_TRUE(bridge.start(reason)) << reason;
    bridge.wake();
    // Both counts must be exactly 10 in the same poll, so a record sent twice can fail the wait as
    // well as a missing one.
    EXPECT_TRUE(waitUntil(
        [&] {
            return watcher.on("qzt/test/records/lane-1").size() == 10 &&
                   watcher.on("qzt/test/records/lane-3").size() == 10;
        },
        10s))
        << watcher.messages().size();
    bridge.stop();
    size_t told = 0;
    for (const auto& line : host.log()) {
        told += line.find("lane#2") != std::string::npos ? 1 : 0;
    }
    // Ten records carry this name, but just one log line may mention it.
    EXPECT_EQ(told, 1u);
}
