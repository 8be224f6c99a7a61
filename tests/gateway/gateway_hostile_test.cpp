// qztd under clients that misbehave: parallel commands to a lane that is slow
// or silent, names that cannot be topics, odd headers and files.  Real
// qztsim, qztd and UDP peers on loopback.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "harness.h"
#include "support/udp_peer.h"

using namespace gwtest;
using nlohmann::json;

namespace {

struct Answer {
    int status = 0;
    json body;
};

Answer post(int port, const std::string& path, const std::string& body,
            const std::string& type = "application/json", const httplib::Headers& headers = {}) {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(90, 0);
    auto r = client.Post(path.c_str(), headers, body, type.c_str());
    Answer a;
    if (r) {
        a.status = r->status;
        a.body = json::parse(r->body, nullptr, false);
    }
    return a;
}

size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// `count` barrier openings sent at once; the answers in any order.
std::vector<Answer> openAtOnce(int port, const std::string& device, int count) {
    std::vector<Answer> answers(static_cast<size_t>(count));
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) {
        threads.emplace_back([&, i] {
            answers[static_cast<size_t>(i)] =
                post(port, "/api/v1/devices/" + device + "/barrier", R"({"action":"open"})");
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    return answers;
}

class GatewayHostile : public ::testing::Test {
protected:
    static void SetUpTestSuite() { signal(SIGPIPE, SIG_IGN); }  // refused clients see EPIPE
    TempDir dir;
};

}  // namespace

// Thirty commands to a lane that never answers: most time out in the queue
// while one is on the wire.  The withdrawn ones answer 503 and must never
// run later on the worker (under AddressSanitizer a command reaching into
// its handler's finished frame is a stack-use-after-return); qztd lives on.
TEST_F(GatewayHostile, CommandsToASilentLaneOwnTheirStateAndEndCleanly) {
    Simulator sim(dir);
    qzt_test::UdpPeer silent;
    std::ostringstream extra;
    extra << "[[device]]\nname = \"silent\"\naddress = \"127.0.0.1\"\nport = " << silent.port()
          << "\n\n[http]\nlisten = \"127.0.0.1:0\"\n";
    Qztd qztd(dir, configText(dir, sim, extra.str()));
    const int port = qztd.httpPort();

    std::vector<Answer> answers = openAtOnce(port, "silent", 30);
    int withdrawn = 0;
    int silentAnswers = 0;
    for (const auto& a : answers) {
        if (a.status == 503) {
            ++withdrawn;
            EXPECT_NE(a.body.value("reason", "").find("nothing was sent"), std::string::npos);
        } else {
            EXPECT_EQ(a.status, 502) << a.body.dump();
            ++silentAnswers;
        }
    }
    EXPECT_GT(withdrawn, 0);
    EXPECT_GT(silentAnswers, 0);
    // The withdrawn commands stay withdrawn: the lane sees no more barrier
    // frames once every answer is in.
    const size_t frames = silent.requestCount();
    std::this_thread::sleep_for(3s);
    EXPECT_LE(silent.requestCount(), frames + 4);  // the worker's own polls at most
    EXPECT_EQ(post(port, "/api/v1/devices/lane-1/barrier", R"({"action":"open"})").status, 200);
    EXPECT_EQ(qztd.stop(), 0);
    EXPECT_EQ(qztd.log().find("AddressSanitizer"), std::string::npos) << qztd.log();
}

// A slow lane (every barrier answer 500 ms late) and forty openings at once:
// those still queued after the wait answer 503, the others 200, and the
// simulator opened the barrier exactly as often as 200 was answered.
TEST_F(GatewayHostile, BarrierOpensExactlyAsOftenAsAnsweredOk) {
    Simulator sim(dir, {"--delay", "500", "--fault-command", "05"});
    Qztd qztd(dir, configText(dir, sim, "[http]\nlisten = \"127.0.0.1:0\"\nmax_per_client = 64\n"));
    const int port = qztd.httpPort();
    const std::string opened = "equipment output: open the barrier";
    const size_t before = occurrences(sim.trace(), opened);

    std::vector<Answer> answers = openAtOnce(port, "lane-1", 40);
    size_t ok = 0;
    size_t unavailable = 0;
    for (const auto& a : answers) {
        ok += a.status == 200 ? 1 : 0;
        unavailable += a.status == 503 ? 1 : 0;
    }
    EXPECT_EQ(ok + unavailable, answers.size());
    EXPECT_GT(unavailable, 0u);
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(occurrences(sim.trace(), opened) - before, ok);
    EXPECT_EQ(qztd.stop(), 0);
}

// Names that cannot be one MQTT topic level are refused by check, with the
// line, whether or not [mqtt] is configured; so are reply prefixes that reach
// another topic tree and store URLs hiding a password behind %-encoding.
TEST_F(GatewayHostile, CheckRefusesNamesAndSettingsThatOpenAHole) {
    const std::string store = "[store]\nurl = \"sqlite://" + dir.file("r.db") + "\"\n";
    auto device = [](const std::string& name) {
        return "[[device]]\nname = \"" + name + "\"\naddress = \"127.0.0.1\"\nport = 9\n";
    };
    const std::string mqtt = "[mqtt]\nurl = \"mqtt://127.0.0.1:1\"\nsite = \"north\"\n";
    struct Case {
        std::string config;
        int line;  // 0: accepted
        std::string says;
    };
    const std::vector<Case> cases = {
        {store + device("lane#1"), 4, "wildcard '#'"},
        {store + device("lane+1"), 4, "wildcard '+'"},
        {store + device("lane/1"), 4, "'/'"},
        {store + device("lane\\u00851"), 4, "control character"},
        {store + device("lane\\uFFFF"), 4, "noncharacter"},
        {store + device("lane\\uFDD0"), 4, "noncharacter"},
        {store + device("lane#1") + mqtt, 4, "MQTT topic level"},
        {store + device("Spur \\u00DC-1 (Nord)"), 0, ""},
        {store + device("lane-1") +
             "[[board]]\nname = \"sign#\"\naddress = \"127.0.0.1\"\n"
             "port = 9\n",
         7, "[[board]] needs a name"},
        {store + device("lane-1") + "[mqtt]\nsite = \"a+b\"\n", 8, "site in [mqtt]"},
        {store + device("lane-1") + mqtt + "reply_prefix = \"qzt/other/\"\n", 10, "reply_prefix"},
        {store + device("lane-1") + mqtt + "reply_prefix = \"qzt/north/\"\n", 10, "reply_prefix"},
        {store + device("lane-1") + mqtt + "reply_prefix = \"apps/#/\"\n", 10, "reply_prefix"},
        {store + device("lane-1") + mqtt + "reply_prefix = \"apps/replies\"\n", 10, "reply_prefix"},
        {store + device("lane-1") + mqtt + "reply_prefix = \"apps/replies/\"\n", 0, ""},
        {store + device("lane-1") + mqtt + "reply_prefix = \"qzt/north/replies/app/\"\n", 0, ""},
        {"[store]\nurl = \"postgresql://qzt@db/qzt?pass%77ord=x\"\n" + device("lane-1"), 2,
         "password"},
        {"[store]\nurl = \"postgresql://qzt@db/qzt?sslmode=require&%70assword=x\"\n" +
             device("lane-1"),
         2, "password"},
        {"[store]\nurl = \"postgresql://qzt@db/qzt?sslmode=require\"\n" + device("lane-1"), 0, ""},
    };
    for (const auto& c : cases) {
        std::string output;
        int status = qztdCheck(dir, c.config, output);
        if (c.line == 0) {
            EXPECT_EQ(status, 0) << c.config << output;
            continue;
        }
        EXPECT_NE(status, 0) << c.config;
        EXPECT_NE(output.find(":" + std::to_string(c.line) + ":"), std::string::npos)
            << c.config << output;
        EXPECT_NE(output.find(c.says), std::string::npos) << c.config << output;
    }
}
