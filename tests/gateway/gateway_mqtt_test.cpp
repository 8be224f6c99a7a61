// qztd on MQTT against a real mosquitto broker started by the test.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "harness.h"

using namespace gwtest;
using nlohmann::json;

namespace {

// [mqtt] for the broker (with `extra` lines in it) and [http] on a free port.
std::string mqttSection(const Broker& broker, const std::string& extra = "") {
    // `extra` goes in ahead of the [http] header because a TOML key belongs to the last header
    // above it. Each line of `extra` must end in a newline. Port 0 lets the system choose, so
    // tests ask qztd.httpPort() for the real one.
    return "[mqtt]\nurl = \"mqtt://127.0.0.1:" + std::to_string(broker.port()) +
           "\"\nsite = \"test\"\n" + extra + "\n[http]\nlisten = \"127.0.0.1:0\"\n";
}

// Gives a null value when the request fails and a discarded one when the body is not JSON. Neither
// is an object, so callers test is_object() and need no exception handling.
json getJson(int port, const std::string& path) {
    httplib::Client client("127.0.0.1", port);
    auto r = client.Get(path.c_str());
    return r ? json::parse(r->body, nullptr, false) : json();
}

// Every record in the store, by id.
std::map<int64_t, std::string> storedRecords(int port) {
    std::map<int64_t, std::string> out;
    int64_t after = 0;
    // The page limit keeps a cursor that never moves on from looping for ever; 100 pages of 1000
    // allow 100,000 records.
    for (int page = 0; page < 100; ++page) {
        json r = getJson(port, "/api/v1/records?limit=1000&after=" + std::to_string(after));
        // A failed request ends the loop just as an empty page does, so the map may be short.
        // Callers that poll for a count simply try again.
        if (!r.is_object() || r["records"].empty()) {
            break;
        }
        for (const auto& rec : r["records"]) {
            out[rec["id"].get<int64_t>()] = rec["payload"].get<std::string>();
        }
        after = r["next_after"];
    }
    return out;
}

// Record ids published on qzt/test/records/..., with how often each came.
std::map<int64_t, int> publishedIds(MqttClient& client) {
    std::map<int64_t, int> ids;
    for (const auto& m : client.messages()) {
        // rfind with start 0 can only match at the very beginning, so this is a prefix test.
        if (m.topic.rfind("qzt/test/records/", 0) == 0) {
            json j = json::parse(m.payload, nullptr, false);
            // Objects without an id are all counted under -1, so together they add one entry at
            // most to the size the tests wait for.
            ids[j.value("id", int64_t{-1})]++;
        }
    }
    return ids;
}

std::vector<json> replies(MqttClient& client, const std::string& topic) {
    std::vector<json> out;
    for (const auto& m : client.on(topic)) {
        out.push_back(json::parse(m.payload, nullptr, false));
    }
    return out;
}

// gtest builds a new fixture for each test, so no store or broker file carries over. The processes
// are locals of the test body and are destroyed before `dir`.
class GatewayMqtt : public ::testing::Test {
protected:
    TempDir dir;
};

}  // namespace

TEST_F(GatewayMqtt, PublishesRecordsAndStatusAndAnswersCommands) {
    Broker broker(dir);
    // Subscribed before qztd starts: records published earlier would not reach it, and the counts
    // below would never be met.
    MqttClient watcher(broker.port(), "qzt/test/#");
    ASSERT_TRUE(watcher.connected());
    Simulator sim(dir, {"--passes", "40"});
    Qztd qztd(dir, configText(dir, sim, mqttSection(broker, "reply_prefix = \"app/replies/\"\n")));
    const int port = qztd.httpPort();

    // Counts distinct ids, so a record sent twice cannot stand in for one that is missing.
    ASSERT_TRUE(waitUntil([&] { return publishedIds(watcher).size() == 40; }, 20s))
        << publishedIds(watcher).size() << qztd.log();
    auto stored = storedRecords(port);
    ASSERT_EQ(stored.size(), 40u);
    for (const auto& m : watcher.messages()) {
        if (m.topic.rfind("qzt/test/records/", 0) != 0) {
            continue;
        }
        EXPECT_EQ(m.topic, "qzt/test/records/lane-1");
        json j = json::parse(m.payload);
        // operator[] yields an empty string for an id the store does not have, so an unknown id
        // shows up as a payload mismatch.
        EXPECT_EQ(stored[j["id"].get<int64_t>()], j["payload"]);
        EXPECT_EQ(j["device"], "lane-1");
        EXPECT_TRUE(j["collected_at"].is_string());
    }
    // Exactly once is expected here because neither the broker nor qztd has been restarted; the
    // restart test below accepts repeats.
    for (const auto& [id, times] : publishedIds(watcher)) {
        EXPECT_EQ(times, 1) << "record " << id << " came " << times << " times";
    }

    // A client that comes later gets the retained states at once.
    MqttClient late(broker.port(), "qzt/test/+/#");
    ASSERT_TRUE(waitUntil(
        [&] {
            return !late.on("qzt/test/service/status").empty() &&
                   !late.on("qzt/test/devices/lane-1/status").empty();
        },
        5s));
    EXPECT_EQ(late.on("qzt/test/service/status")[0].payload, "online");
    // The broker sets this flag only on messages it delivers from its retained store to a new
    // subscription, so it tells a stored state from a live one.
    EXPECT_TRUE(late.on("qzt/test/service/status")[0].retained);
    Message status = late.on("qzt/test/devices/lane-1/status")[0];
    EXPECT_TRUE(status.retained);
    json device = json::parse(status.payload);
    EXPECT_EQ(device["name"], "lane-1");
    EXPECT_EQ(device["status"], "online");

    // Commands: the reply echoes request_id, on reply_to or the replies/ topic.
    MqttClient app(broker.port(), "app/#");
    MqttClient otherSite(broker.port(), "qzt/other/#");
    ASSERT_TRUE(app.connected());
    app.publish("qzt/test/requests/lane-1/barrier",
                R"({"request_id":"r-1","reply_to":"app/replies/1","action":"open"})");
    ASSERT_TRUE(waitUntil([&] { return !app.on("app/replies/1").empty(); }, 10s));
    json ok = replies(app, "app/replies/1")[0];
    EXPECT_EQ(ok["request_id"], "r-1");
    EXPECT_EQ(ok["result"], "ok");
    EXPECT_EQ(ok["code"], 200);
    // The reply alone would not show that the command got to the controller; the simulator's trace
    // does.
    EXPECT_NE(sim.trace().find("equipment output: open the barrier"), std::string::npos);

    // requestId is json rather than a string so that its type is compared too: 7 must come back as
    // the number 7, not as "7".
    struct Case {
        std::string topic, body, replyTopic;
        json requestId;
        int code;
    };
    // Without reply_to the answer goes to the request's own path with "requests" replaced by
    // "replies". The failing cases are an unknown action (400), an unknown device (404) and an
    // unknown command (404).
    const std::vector<Case> cases = {
        {"qzt/test/requests/lane-1/voice", R"({"request_id":7,"prompt":2})",
         "qzt/test/replies/lane-1/voice", 7, 200},
        {"qzt/test/requests/lane-1/clock", R"({"request_id":"c","time":"2024-05-06T10:00:00"})",
         "qzt/test/replies/lane-1/clock", "c", 200},
        {"qzt/test/requests/lane-1/barrier", R"({"request_id":"b","action":"fly"})",
         "qzt/test/replies/lane-1/barrier", "b", 400},
        {"qzt/test/requests/nobody/voice",
         R"({"request_id":"n","prompt":1,"reply_to":"app/replies/n"})", "app/replies/n", "n", 404},
        {"qzt/test/requests/lane-1/reboot", R"({"request_id":"k","reply_to":"app/replies/k"})",
         "app/replies/k", "k", 404},
    };
    for (const auto& c : cases) {
        app.publish(c.topic, c.body);
        // Filters by request_id because a topic may hold replies to other requests. It is run
        // again on every poll, and once more to read the code.
        auto matching = [&] {
            std::vector<json> found;
            // `app` subscribes only to app/#, so replies under qzt/test/ have to be looked up in
            // `watcher`.
            MqttClient* source = c.replyTopic.rfind("app/", 0) == 0 ? &app : &watcher;
            for (const auto& r : replies(*source, c.replyTopic)) {
                if (r["request_id"] == c.requestId) {
                    found.push_back(r);
                }
            }
            return found;
        };
        ASSERT_TRUE(waitUntil([&] { return !matching().empty(); }, 10s)) << c.topic << c.body;
        EXPECT_EQ(matching()[0]["code"], c.code) << c.topic << c.body;
    }
    // The effects of the two accepted cases: prompt 2 is traced as "02", and the T in the time
    // becomes a space.
    EXPECT_NE(sim.trace().find("plays voice 02"), std::string::npos);
    EXPECT_NE(sim.trace().find("clock set to 2024-05-06 10:00:00"), std::string::npos);

    // A reply_to outside the configured prefix is not used, so a request can
    // never pose as a record, of this site or another; nor is one without
    // request_id.
    app.publish("qzt/test/requests/lane-1/voice",
                R"({"request_id":"x","prompt":1,"reply_to":"qzt/test/records/lane-1"})");
    app.publish("qzt/test/requests/lane-1/voice",
                R"({"request_id":"y","prompt":1,"reply_to":"qzt/other/records/lane-1"})");
    app.publish("qzt/test/requests/lane-1/voice",
                R"({"request_id":"z","prompt":1,"reply_to":"app/elsewhere/z"})");
    app.publish("qzt/test/requests/lane-1/voice", R"({"prompt":1,"reply_to":"app/replies/none"})");
    app.publish("qzt/test/requests/lane-1/voice",
                R"({"request_id":"last","prompt":1,"reply_to":"app/replies/last"})");
    // This reply marks the end of the batch: the four requests before it went out earlier from the
    // same client on the same topic. With requests answered in order, an unwanted reply to one of
    // them would be here by now, so the emptiness checks need no sleep.
    ASSERT_TRUE(waitUntil([&] { return !app.on("app/replies/last").empty(); }, 10s));
    EXPECT_TRUE(app.on("app/replies/none").empty());
    EXPECT_TRUE(app.on("app/elsewhere/z").empty());
    EXPECT_TRUE(otherSite.messages().empty());
    for (const auto& m : watcher.on("qzt/test/records/lane-1")) {
        // Replies echo request_id, so finding it in a record's payload would mean that a reply was
        // sent to the records topic.
        EXPECT_EQ(m.payload.find("request_id"), std::string::npos);
    }

    // Killed, qztd leaves its last will: the retained status turns "offline".
    qztd.kill9();
    ASSERT_TRUE(waitUntil(
        [&] {
            auto s = watcher.on("qzt/test/service/status");
            // Looks at the newest message, since the list still begins with the earlier "online".
            return !s.empty() && s.back().payload == "offline";
        },
        10s));
    // A fresh client shows that the will itself was retained: it must have replaced "online" in
    // the broker, not just been sent to those connected.
    MqttClient after(broker.port(), "qzt/test/service/status");
    ASSERT_TRUE(waitUntil([&] { return !after.on("qzt/test/service/status").empty(); }, 5s));
    EXPECT_EQ(after.on("qzt/test/service/status")[0].payload, "offline");
}

// The broker killed and restarted mid-drain, then qztd killed and restarted:
// collection never waits for the broker, and every stored record reaches the
// subscriber at least once.
TEST_F(GatewayMqtt, NeverLosesARecordAcrossBrokerAndServiceRestarts) {
    Broker broker(dir);
    MqttClient watcher(broker.port(), "qzt/test/#");
    ASSERT_TRUE(watcher.connected());
    std::vector<std::string> args = {"--passes", "60", "--pass-rate", "4"};
    // Three more controllers make the four lanes that lanesConfig is asked for.
    for (int i = 1; i < 4; ++i) {
        args.insert(args.end(), {"--controller", "0"});
    }
    Simulator sim(dir, args);
    std::ostringstream config;
    config << lanesConfig(dir, sim, 4);
    config << mqttSection(broker);
    Qztd qztd(dir, config.str());
    // Not const: with listen port 0 the restarted qztd may get another port, so it is read again
    // below.
    int port = qztd.httpPort();

    ASSERT_TRUE(waitUntil([&] { return publishedIds(watcher).size() >= 40; }, 20s));
    broker.kill9();
    // Counted after the broker is dead, so any growth from here on is collection without a broker.
    const size_t before = storedRecords(port).size();
    std::this_thread::sleep_for(1500ms);
    EXPECT_GT(storedRecords(port).size(), before + 10) << "collection waited for the broker";

    // Hold qztd while the broker comes back, so the watcher has subscribed
    // again before qztd republishes (the broker keeps no messages for it).
    kill(qztd.pid(), SIGSTOP);
    broker.start();
    // The result is kept and asserted only after SIGCONT, because a failing ASSERT leaves the test
    // at once and would leave qztd stopped.
    const bool resubscribed = waitUntil([&] { return watcher.connected(); }, 10s);
    std::this_thread::sleep_for(200ms);  // its SUBSCRIBE follows the CONNACK
    kill(qztd.pid(), SIGCONT);
    ASSERT_TRUE(resubscribed);

    // At most `before` of these ids were stored by the time of that count, so at least 20 belong
    // to records collected during or after the outage. The kill then comes with publishing under
    // way again.
    ASSERT_TRUE(waitUntil([&] { return publishedIds(watcher).size() >= before + 20; }, 20s));
    qztd.kill9();
    qztd.start();
    port = qztd.httpPort();
    std::this_thread::sleep_for(1000ms);
    sim.process().stop();  // no new passes from here on

    // Taken once the simulator has stopped, as the fixed list that has to be delivered.
    auto stored = storedRecords(port);
    // 240 is 4 lanes times 60 passes; more than that means passes added during the test are
    // covered as well.
    ASSERT_GT(stored.size(), 240u);
    auto missing = [&] {
        auto published = publishedIds(watcher);
        std::vector<int64_t> gone;
        for (const auto& [id, payload] : stored) {
            // Only absence counts. A record published again after a restart is accepted, as
            // delivery is at least once.
            if (published.count(id) == 0) {
                gone.push_back(id);
            }
        }
        return gone;
    };
    EXPECT_TRUE(waitUntil([&] { return missing().empty(); }, 20s))
        << missing().size() << " stored records never published, first " << missing().front();
    EXPECT_EQ(qztd.stop(), 0);
}

// A broker that wants a user: qztd logs in with the configured user and
// password, and never writes the password to its log.  With a wrong one it
// is refused and says so, and collection goes on.
TEST_F(GatewayMqtt, LogsInWithUserAndPassword) {
    const std::string password = "broker-pass-7f3a";
    Broker broker(dir, "qztd", password);
    MqttClient watcher(broker.port(), "qzt/test/#", "qztd", password);
    ASSERT_TRUE(watcher.connected());
    Simulator sim(dir, {"--passes", "5"});
    // The two runs differ only in the password, so a different outcome can only come from the
    // login.
    auto config = [&](const std::string& pass) {
        return configText(dir, sim,
                          mqttSection(broker, "user = \"qztd\"\npassword = \"" + pass + "\"\n"));
    };

    {
        // The inner scope ends this qztd before the second one starts on the same directory and
        // simulator.
        Qztd wrong(dir, config("not-the-password"), "wrong");
        ASSERT_TRUE(waitUntil(
            [&] {
                return wrong.log().find("the broker refused the connection") != std::string::npos;
            },
            10s))
            << wrong.log();
        ASSERT_TRUE(waitUntil([&] { return storedRecords(wrong.httpPort()).size() == 5; }, 10s));
        EXPECT_TRUE(publishedIds(watcher).empty());
        std::this_thread::sleep_for(2500ms);  // a few retries
        EXPECT_EQ(wrong.stop(), 0);
        // Read after stop(), so that lines written during shutdown are searched too.
        EXPECT_EQ(wrong.log().find("not-the-password"), std::string::npos);
        const std::string log = wrong.log();
        const std::string refused = "the broker refused the connection";
        // First and last match at the same place means a single occurrence; the wait above has
        // already ruled out none.
        EXPECT_EQ(log.find(refused), log.rfind(refused)) << "the refusal is logged once";
    }
    Qztd right(dir, config(password), "right");
    EXPECT_TRUE(waitUntil([&] { return publishedIds(watcher).size() == 5; }, 10s)) << right.log();
    EXPECT_EQ(right.log().find(password), std::string::npos);
    EXPECT_EQ(right.stop(), 0);
}

// Two lanes, one of them with slow deletions (its controller answers each
// deletion 150 ms late): the event stream and MQTT still carry the records
// of both lanes in id order, so a client that resumes after an id never
// misses an earlier one.
TEST_F(GatewayMqtt, EventsComeInIdOrderUnderASlowDeletion) {
    Broker broker(dir);
    // Only records are subscribed to, so the messages can be read below without checking their
    // topics.
    MqttClient watcher(broker.port(), "qzt/test/records/#");
    ASSERT_TRUE(watcher.connected());
    Simulator slow(dir, {"--passes", "40", "--fault-command", "22", "--delay", "150"});
    Simulator fast(dir, {"--passes", "40"});
    std::ostringstream config;
    config << "[store]\nurl = \"sqlite://" << dir.file("records.db") << "\"\n";
    const std::pair<const char*, int> lanes[] = {{"slow", slow.controllerPort()},
                                                 {"fast", fast.controllerPort()}};
    for (const auto& [name, port] : lanes) {
        config << "[[device]]\nname = \"" << name << "\"\naddress = \"127.0.0.1\"\nport = " << port
               << "\npoll_ms = 100\n";
    }
    config << mqttSection(broker);
    Qztd qztd(dir, config.str());
    const int port = qztd.httpPort();
    // Checked before the thread exists: leaving the test with a joinable std::thread would
    // terminate the whole program.
    ASSERT_GT(port, 0) << qztd.log();

    // Written by the reader thread without a lock, so the test must not touch it until after
    // join().
    std::vector<int64_t> streamed;
    std::thread reader([&] {
        httplib::Client client("127.0.0.1", port);
        // Bounds the wait when the stream goes silent; the 30 s check in the callback runs only
        // when data arrives.
        client.set_read_timeout(30, 0);
        std::string buffer;
        const auto started = std::chrono::steady_clock::now();
        client.Get("/api/v1/records/stream?after=0", [&](const char* data, size_t size) {
            buffer.append(data, size);
            // A blank line ends an event, but a chunk may hold several events or part of one. From
            // "id: 7\n\nid: 8" this takes 7 and leaves "id: 8" in the buffer until its blank line
            // comes.
            for (size_t end = buffer.find("\n\n"); end != std::string::npos;
                 end = buffer.find("\n\n")) {
                std::istringstream event(buffer.substr(0, end));
                buffer.erase(0, end + 2);
                std::string line;
                while (std::getline(event, line)) {
                    if (line.rfind("id: ", 0) == 0) {
                        streamed.push_back(std::stoll(line.substr(4)));
                    }
                }
            }
            // Returning false makes httplib drop the connection; otherwise the endless stream
            // would keep the reader from being joined.
            return streamed.size() < 80 && std::chrono::steady_clock::now() - started < 30s;
        });
    });
    // Kept in a variable so that the thread is joined before any ASSERT can return. 80 is 40
    // passes from each of the two lanes.
    const bool all = waitUntil([&] { return storedRecords(port).size() == 80; }, 40s);
    reader.join();
    ASSERT_TRUE(all) << qztd.log();
    ASSERT_TRUE(waitUntil([&] { return publishedIds(watcher).size() == 80; }, 10s));

    std::vector<int64_t> published;
    for (const auto& m : watcher.messages()) {
        json j = json::parse(m.payload, nullptr, false);
        published.push_back(j.value("id", int64_t{-1}));
    }
    // Both lists are in order of arrival. Exactly 80 entries, each strictly greater than the one
    // before, rules out repeats as well as wrong order.
    for (const auto* ids : {&streamed, &published}) {
        ASSERT_EQ(ids->size(), 80u);
        for (size_t i = 1; i < ids->size(); ++i) {
            EXPECT_LT((*ids)[i - 1], (*ids)[i])
                << "at " << i << (ids == &streamed ? " (SSE)" : " (MQTT)");
        }
    }
}
