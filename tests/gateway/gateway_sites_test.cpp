// A site of two collectors: two real qztd sharing a PostgreSQL server and a
// mosquitto broker, as docs/collector.md sets them up.  What they report (the
// HTTP API, health, MQTT's retained topics, /metrics read by promtool and the
// shipped alert rules) must be true at every step: both running, the standby
// killed, the owner stopped, a takeover, a crash.
#include <gtest/gtest.h>
#include <httplib.h>

#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "collector_support.h"
#include "harness.h"

using namespace gwtest;
using nlohmann::json;

namespace {

json get(int port, const std::string& path, int* status = nullptr) {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(10, 0);
    auto r = client.Get(path.c_str());
    if (status != nullptr) {
        *status = r ? r->status : 0;
    }
    return r ? json::parse(r->body, nullptr, false) : json();
}

std::string metrics(int port) {
    httplib::Client client("127.0.0.1", port);
    auto r = client.Get("/metrics");
    return r ? r->body : "";
}

json deviceOf(int port, const std::string& name) {
    for (const auto& d : get(port, "/api/v1/devices")) {
        if (d.value("name", "") == name) {
            return d;
        }
    }
    return json();
}

// The retained message on `topic`, as a client that connects now gets it
// ("" when there is none).
std::string retained(int brokerPort, const std::string& topic) {
    MqttClient client(brokerPort, topic);
    waitUntil([&] { return !client.on(topic).empty(); }, 2s);
    auto got = client.on(topic);
    return got.empty() ? "" : got.front().payload;
}

// Every stored record's id (read from one collector's API).
std::set<int64_t> storedIds(int port) {
    std::set<int64_t> out;
    int64_t after = 0;
    for (int page = 0; page < 50; ++page) {
        json r = get(port, "/api/v1/records?limit=1000&after=" + std::to_string(after));
        if (!r.is_object() || r["records"].empty()) {
            break;
        }
        for (const auto& rec : r["records"]) {
            out.insert(rec["id"].get<int64_t>());
        }
        after = r["next_after"];
    }
    return out;
}

std::map<int64_t, int> publishedIds(MqttClient& client) {
    std::map<int64_t, int> ids;
    for (const auto& m : client.messages()) {
        if (m.topic.rfind("qzt/test/records/", 0) == 0) {
            ids[json::parse(m.payload).value("id", int64_t{-1})]++;
        }
    }
    return ids;
}

int runShell(const TempDir& dir, const std::string& command, std::string& output) {
    Child child;
    const std::string out = dir.file("shell.out");
    std::remove(out.c_str());
    child.start({"/bin/sh", "-c", command}, out, out);
    waitUntil([&] { return !child.running(); }, 30s);
    int status = child.stop();
    output = readFile(out);
    return status;
}

// `promtool check metrics` on one scrape: 0 when a real parser (and its
// linter) takes it.
int promtoolCheck(const TempDir& dir, const std::string& text, std::string& output) {
    writeFile(dir.file("scrape.txt"), text);
    return runShell(dir, std::string(PROMTOOL_PATH) + " check metrics < " + dir.file("scrape.txt"),
                    output);
}

// The shipped alert rules over the given scrapes (instance -> exposition
// text), held for 20 minutes with job="qztd": `promtool test rules` passes
// when exactly `firing` fire ({alertname="...",device="...",instance="..."}).
int alertRules(const TempDir& dir, const std::map<std::string, std::string>& scrapes,
               const std::vector<std::string>& firing, std::string& output) {
    std::ostringstream y;
    y << "rule_files: [" << RULES_PATH << "]\nevaluation_interval: 1m\ntests:\n"
      << "  - interval: 1m\n    input_series:\n";
    static const std::regex sample(R"(^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{(.*)\})? (\S+)$)");
    for (const auto& [instance, text] : scrapes) {
        y << "      - series: 'up{job=\"qztd\",instance=\"" << instance << "\"}'\n"
          << "        values: '1x20'\n";
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            std::smatch m;
            if (line.empty() || line[0] == '#' || !std::regex_match(line, m, sample)) {
                continue;
            }
            std::string labels = "job=\"qztd\",instance=\"" + instance + "\"";
            if (m[3].length() > 0) {
                labels += "," + m[3].str();
            }
            y << "      - series: '" << m[1] << "{" << labels << "}'\n"
              << "        values: '" << m[4] << "x20'\n";
        }
    }
    y << "    promql_expr_test:\n"
      << "      - expr: count by (alertname, device, instance) (ALERTS{alertstate=\"firing\"})\n"
      << "        eval_time: 15m\n        exp_samples:" << (firing.empty() ? " []\n" : "\n");
    for (const auto& labels : firing) {
        y << "          - labels: '" << labels << "'\n            value: 1\n";
    }
    writeFile(dir.file("rules.test.yml"), y.str());
    return runShell(dir, std::string(PROMTOOL_PATH) + " test rules " + dir.file("rules.test.yml"),
                    output);
}

// Two lanes and a board of one simulator, collected into PostgreSQL and
// published on MQTT as site "test" by the collector `id`.
std::string collectorConfig(const std::string& storeUrl, const Simulator& sim,
                            const std::string& id, int brokerPort) {
    std::ostringstream c;
    c << "[store]\nurl = \"" << storeUrl << "\"\n[service]\nid = \"" << id << "\"\n";
    for (int i = 0; i < 2; ++i) {
        c << "[[device]]\nname = \"lane-" << i
          << "\"\naddress = \"127.0.0.1\"\nport = " << sim.controllerPort(i) << "\npoll_ms = 100\n";
    }
    c << "[[board]]\nname = \"entry\"\naddress = \"127.0.0.1\"\nport = " << sim.ledPort() << "\n"
      << "[mqtt]\nurl = \"mqtt://127.0.0.1:" << brokerPort
      << "\"\nsite = \"test\"\nreply_prefix = \"app/\"\n"
      << "[http]\nlisten = \"127.0.0.1:0\"\n";
    return c.str();
}

bool healthIs(int port, const std::string& status) {
    return get(port, "/api/v1/health").value("status", "") == status;
}

class GatewaySites : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(pg.running()) << pg.error(); }
    TempDir dir;
    qzttest::PgServer pg;
};

}  // namespace

TEST_F(GatewaySites, OwnerAndStandbyReportTheTruthUntilTheLastStops) {
    Broker broker(dir);
    MqttClient watcher(broker.port(), "qzt/test/#");
    ASSERT_TRUE(watcher.connected());
    Simulator sim(dir, {"--controller", "0", "--passes", "20", "--pass-rate", "2"});
    Qztd a(dir, collectorConfig(pg.url(), sim, "a", broker.port()), "a");
    ASSERT_TRUE(waitUntil([&] { return healthIs(a.httpPort(), "ok"); }, 10s)) << a.log();
    Qztd b(dir, collectorConfig(pg.url(), sim, "b", broker.port()), "b");
    ASSERT_TRUE(waitUntil([&] { return healthIs(b.httpPort(), "standby"); }, 10s)) << b.log();

    // The standby: every lane "standby" with its owner, nothing unknown summed.
    int status = 0;
    json health = get(b.httpPort(), "/api/v1/health", &status);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(health["devices"], 2);
    EXPECT_EQ(health["owned"], 0);
    EXPECT_EQ(health["online"], 0);
    EXPECT_TRUE(health["backlog"].is_null()) << health;
    for (const char* lane : {"lane-0", "lane-1"}) {
        json d = deviceOf(b.httpPort(), lane);
        EXPECT_EQ(d["state"], "standby") << d;
        EXPECT_EQ(d["owner"], "a") << d;
        EXPECT_EQ(d["online"], false) << d;
        EXPECT_TRUE(d["backlog"].is_null()) << d;
        json owned = deviceOf(a.httpPort(), lane);
        EXPECT_EQ(owned["state"], "online") << owned;
        EXPECT_EQ(owned["owner"], "a") << owned;
    }
    health = get(a.httpPort(), "/api/v1/health", &status);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(health["owned"], 2);
    EXPECT_EQ(health["online"], 2);

    // Each record once on MQTT while both run.
    ASSERT_TRUE(waitUntil(
        [&] {
            auto stored = storedIds(a.httpPort());
            auto published = publishedIds(watcher);
            return stored.size() >= 40 && published.size() >= stored.size();
        },
        15s))
        << storedIds(a.httpPort()).size() << " stored, " << publishedIds(watcher).size()
        << " published\n"
        << a.log() << b.log();
    for (const auto& [id, times] : publishedIds(watcher)) {
        EXPECT_EQ(times, 1) << "record " << id;
    }

    // Lane states come from the owner, from what it saw: never "offline"
    // before a poll, never "standby".
    size_t laneStates = 0;
    for (const auto& m : watcher.messages()) {
        if (m.topic.rfind("qzt/test/devices/", 0) == 0) {
            ++laneStates;
            EXPECT_EQ(json::parse(m.payload)["state"], "online") << m.topic << m.payload;
        }
    }
    EXPECT_GE(laneStates, 2u);
    EXPECT_EQ(retained(broker.port(), "qzt/test/service/status"), "online");
    EXPECT_EQ(retained(broker.port(), "qzt/test/collectors/a/status"), "online");
    EXPECT_EQ(retained(broker.port(), "qzt/test/collectors/b/status"), "online");

    // A request is carried out once per site: a lane's by its owner, a
    // board's by the publisher; the board answers with the HTTP API's checks.
    MqttClient app(broker.port(), "app/#");
    ASSERT_TRUE(app.connected());
    struct Request {
        std::string topic, body, replyTo;
        int code;
    };
    const std::vector<Request> requests = {
        {"qzt/test/requests/lane-0/voice", R"({"request_id":"v","prompt":3,"reply_to":"app/v"})",
         "app/v", 200},
        {"qzt/test/requests/entry/text", R"({"request_id":"t","text":"Hello","reply_to":"app/t"})",
         "app/t", 200},
        {"qzt/test/requests/entry/text", R"({"request_id":"e","text":"","reply_to":"app/e"})",
         "app/e", 400},
        {"qzt/test/requests/entry/flash", R"({"request_id":"f","reply_to":"app/f"})", "app/f", 404},
        {"qzt/test/requests/nobody/voice", R"({"request_id":"n","prompt":1,"reply_to":"app/n"})",
         "app/n", 404},
    };
    for (const auto& r : requests) {
        app.publish(r.topic, r.body);
    }
    for (const auto& r : requests) {
        ASSERT_TRUE(waitUntil([&] { return !app.on(r.replyTo).empty(); }, 10s)) << r.body;
    }
    std::this_thread::sleep_for(1500ms);  // time for a second answer, if one came
    for (const auto& r : requests) {
        auto replies = app.on(r.replyTo);
        ASSERT_EQ(replies.size(), 1u) << r.body;
        EXPECT_EQ(json::parse(replies[0].payload)["code"], r.code) << r.body;
    }
    auto count = [&](const std::string& what) {
        std::string trace = sim.trace();
        size_t n = 0;
        for (size_t at = trace.find(what); at != std::string::npos; at = trace.find(what, at + 1)) {
            ++n;
        }
        return n;
    };
    EXPECT_EQ(count("plays voice 03"), 1u);
    EXPECT_EQ(count("shows \"Hello\""), 1u);

    // Over HTTP the standby never talks to a lane the owner holds.
    {
        httplib::Client client("127.0.0.1", b.httpPort());
        auto r = client.Post("/api/v1/devices/lane-0/voice", R"({"prompt":5})", "application/json");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 503) << r->body;
        EXPECT_NE(r->body.find("another qztd (a)"), std::string::npos) << r->body;
        std::this_thread::sleep_for(500ms);
        EXPECT_EQ(count("plays voice 05"), 0u);
    }

    // /metrics of both is valid exposition, and on a healthy site of an
    // owner and a standby no alert fires.
    std::string out;
    for (Qztd* q : {&a, &b}) {
        const std::string text = metrics(q->httpPort());
        EXPECT_EQ(promtoolCheck(dir, text, out), 0) << out << text;
    }
    EXPECT_NE(
        metrics(b.httpPort()).find("qztd_device_state{device=\"lane-0\",state=\"standby\"} 1"),
        std::string::npos);
    EXPECT_EQ(
        alertRules(dir, {{"a", metrics(a.httpPort())}, {"b", metrics(b.httpPort())}}, {}, out), 0)
        << out;

    // The standby dies: its own status says so, the site's stays "online"
    // (at most a moment of "offline"), the owner goes on.
    b.kill9();
    ASSERT_TRUE(waitUntil(
        [&] { return retained(broker.port(), "qzt/test/collectors/b/status") == "offline"; }, 5s));
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(retained(broker.port(), "qzt/test/service/status"), "online");
    EXPECT_EQ(retained(broker.port(), "qzt/test/collectors/a/status"), "online");
    EXPECT_TRUE(healthIs(a.httpPort(), "ok"));

    // The owner, the last one, stops cleanly: everything says "offline".
    EXPECT_EQ(a.stop(), 0);
    EXPECT_EQ(retained(broker.port(), "qzt/test/service/status"), "offline");
    EXPECT_EQ(retained(broker.port(), "qzt/test/collectors/a/status"), "offline");
}

TEST_F(GatewaySites, TakeoverPublishesOnceAndACrashLosesNothing) {
    Broker broker(dir);
    MqttClient watcher(broker.port(), "qzt/test/#");
    ASSERT_TRUE(watcher.connected());
    Simulator sim(dir, {"--controller", "0", "--passes", "15", "--pass-rate", "3"});
    Qztd a(dir, collectorConfig(pg.url(), sim, "a", broker.port()), "a");
    ASSERT_TRUE(waitUntil([&] { return healthIs(a.httpPort(), "ok"); }, 10s)) << a.log();
    Qztd b(dir, collectorConfig(pg.url(), sim, "b", broker.port()), "b");
    ASSERT_TRUE(waitUntil([&] { return healthIs(b.httpPort(), "standby"); }, 10s)) << b.log();

    // The owner stops cleanly: the standby takes the lanes and the records
    // over, publishes the lanes' states, and the site never reads "offline"
    // for long.
    EXPECT_EQ(a.stop(), 0);
    ASSERT_TRUE(waitUntil([&] { return healthIs(b.httpPort(), "ok"); }, 10s)) << b.log();
    EXPECT_EQ(deviceOf(b.httpPort(), "lane-0")["owner"], "b");
    ASSERT_TRUE(waitUntil(
        [&] {
            auto s = json::parse(retained(broker.port(), "qzt/test/devices/lane-1/status"), nullptr,
                                 false);
            return s.is_object() && s["owner"] == "b" && s["state"] == "online";
        },
        5s));
    EXPECT_EQ(retained(broker.port(), "qzt/test/service/status"), "online");
    EXPECT_EQ(retained(broker.port(), "qzt/test/collectors/a/status"), "offline");

    // Every record so far once: the publisher's position moved over in the store.
    std::set<int64_t> stored;
    ASSERT_TRUE(waitUntil(
        [&] {
            stored = storedIds(b.httpPort());
            auto published = publishedIds(watcher);
            for (int64_t id : stored) {
                if (published.count(id) == 0) {
                    return false;
                }
            }
            return stored.size() >= 30;
        },
        15s))
        << b.log();
    for (const auto& [id, times] : publishedIds(watcher)) {
        EXPECT_EQ(times, 1) << "record " << id;
    }

    // The new owner crashes and the old one comes back: every record, the
    // ones of the crash included, reaches MQTT at least once.
    b.kill9();
    a.start();
    ASSERT_TRUE(waitUntil([&] { return healthIs(a.httpPort(), "ok"); }, 10s)) << a.log();
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(waitUntil(
        [&] {
            stored = storedIds(a.httpPort());
            auto published = publishedIds(watcher);
            for (int64_t id : stored) {
                if (published.count(id) == 0) {
                    return false;
                }
            }
            return true;
        },
        10s))
        << a.log();
    EXPECT_GT(stored.size(), 30u);
    EXPECT_EQ(retained(broker.port(), "qzt/test/service/status"), "online");
}

// Health as a load balancer and Prometheus read it, with the alert rules on
// the real scrapes: all lanes up, the store stopped, one lane silent, all.
TEST_F(GatewaySites, HealthFollowsTheLanesAndTheStore) {
    Simulator first(dir, {"--passes", "5", "--pass-rate", "4"});
    Simulator second(dir, {"--passes", "5", "--pass-rate", "4"});
    std::ostringstream c;
    c << "[store]\nurl = \"" << pg.url() << "\"\n[service]\nid = \"a\"\n";
    int i = 0;
    for (const Simulator* sim : {&first, &second}) {
        c << "[[device]]\nname = \"lane-" << i++
          << "\"\naddress = \"127.0.0.1\"\nport = " << sim->controllerPort() << "\npoll_ms = 100\n";
    }
    c << "[http]\nlisten = \"127.0.0.1:0\"\n";
    Qztd q(dir, c.str());
    const int port = q.httpPort();
    std::string out;
    auto expect = [&](const std::string& state, int http, const std::vector<std::string>& silent,
                      const std::vector<std::string>& alerts) {
        ASSERT_TRUE(waitUntil([&] { return healthIs(port, state); }, 10s))
            << state << ": " << get(port, "/api/v1/health") << q.log();
        int status = 0;
        json h = get(port, "/api/v1/health", &status);
        EXPECT_EQ(status, http) << h;
        EXPECT_EQ(h["offline_devices"], json(silent)) << h;
        EXPECT_EQ(h["owned"], 2) << h;
        const std::string text = metrics(port);
        EXPECT_EQ(promtoolCheck(dir, text, out), 0) << out << text;
        EXPECT_EQ(alertRules(dir, {{"a", text}}, alerts, out), 0) << state << out;
    };

    expect("ok", 200, {}, {});
    pg.stop();
    expect("store failing", 503, {}, {R"({alertname="QztdStoreFailing",instance="a"})"});
    ASSERT_TRUE(pg.start()) << pg.error();
    expect("ok", 200, {}, {});
    second.process().kill9();
    expect("degraded", 200, {"lane-1"},
           {R"({alertname="QztdLaneOffline",device="lane-1",instance="a"})"});
    first.process().kill9();
    expect("down", 503, {"lane-0", "lane-1"},
           {R"({alertname="QztdLaneOffline",device="lane-0",instance="a"})",
            R"({alertname="QztdLaneOffline",device="lane-1",instance="a"})"});
}
