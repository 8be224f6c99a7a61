// The HTTP front of qztd against clients that are slow, idle, many or odd:
// raw sockets from several loopback addresses (127.0.0.0/8 is all loopback),
// a real qztd and qztsim.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "harness.h"
#include "support/udp_peer.h"

using namespace gwtest;
using nlohmann::json;

namespace {

const std::string kToken = "front-token-for-the-tests";

// A TCP connection to qztd on `port` from the loopback address `source`.
class Raw {
public:
    Raw(const std::string& source, int port) { m_fd = connectFrom(source, port); }
    ~Raw() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    Raw(const Raw&) = delete;
    Raw& operator=(const Raw&) = delete;
    bool ok() const { return m_fd >= 0; }
    bool send(const std::string& text) {
        return ::send(m_fd, text.data(), text.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(text.size());
    }
    // What arrives within `limit`, up to the connection's end (then ended()).
    std::string read(std::chrono::milliseconds limit, const std::string& until = "") {
        std::string got;
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (!until.empty() && got.find(until) != std::string::npos) {
                break;
            }
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) {
                continue;
            }
            char buffer[4096];
            ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                m_ended = true;
                break;
            }
            got.append(buffer, static_cast<size_t>(n));
        }
        return got;
    }
    bool ended() const { return m_ended; }

private:
    int m_fd = -1;
    bool m_ended = false;
};

std::string get(const std::string& path, const std::string& extra = "") {
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + kToken +
           "\r\n" + extra + "\r\n";
}

std::string address(int group, int n) {
    return "127.0." + std::to_string(group) + "." + std::to_string(n);
}

// Milliseconds an authorised GET /api/v1/health took to be answered (200,
// or 503 while the lane is not up yet); -1 when it was not.
long long healthMillis(int port) {
    auto begun = std::chrono::steady_clock::now();
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(10, 0);
    auto r = client.Get("/api/v1/health", {{"Authorization", "Bearer " + kToken}});
    if (!r || !r->has_header("Content-Type") || (r->status != 200 && r->status != 503) ||
        r->body.find("\"devices\"") == std::string::npos) {
        return -1;
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 begun)
        .count();
}

std::string httpSection(const std::string& extra = "") {
    return "[http]\nlisten = \"127.0.0.1:0\"\ntoken = \"" + kToken + "\"\n" + extra;
}

class GatewayFront : public ::testing::Test {
protected:
    static void SetUpTestSuite() { signal(SIGPIPE, SIG_IGN); }
    TempDir dir;
};

}  // namespace

// Connections that drip a header byte at a time and connections that send
// nothing, from many other addresses: an authorised request is still
// answered at once, and every drip is cut at the request deadline (10 s),
// however steadily it sends.
TEST_F(GatewayFront, SlowAndIdleClientsCannotStarveTheApi) {
    Simulator sim(dir);
    Qztd qztd(dir, configText(dir, sim, httpSection()));
    const int port = qztd.httpPort();
    std::vector<std::unique_ptr<Raw>> drips;
    std::vector<std::unique_ptr<Raw>> idle;
    for (int i = 0; i < 120; ++i) {
        drips.push_back(std::make_unique<Raw>(address(10, 1 + i % 6), port));
        ASSERT_TRUE(drips.back()->ok());
    }
    for (int i = 0; i < 300; ++i) {
        idle.push_back(std::make_unique<Raw>(address(11, 1 + i % 12), port));
        ASSERT_TRUE(idle.back()->ok());
    }
    const std::string head =
        "GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " + std::string(200, 'a') +
        "\r\n\r\n";
    const auto begun = std::chrono::steady_clock::now();
    long long worst = 0;
    for (size_t byte = 0; byte < 24; ++byte) {  // one byte each per 500 ms: 12 s
        for (auto& d : drips) {
            d->send(head.substr(byte, 1));
        }
        long long took = healthMillis(port);
        ASSERT_GE(took, 0) << "an authorised request failed while clients dripped";
        worst = std::max(worst, took);
        std::this_thread::sleep_for(500ms);
    }
    EXPECT_LT(worst, 2000);  // generous; bench/ measures the real figure
    // Still sending, yet cut off: the deadline counts the whole request.
    EXPECT_GE(std::chrono::steady_clock::now() - begun, 10s);
    size_t cut = 0;
    for (auto& d : drips) {
        d->read(50ms);
        cut += d->ended() ? 1 : 0;
    }
    EXPECT_EQ(cut, drips.size());
    httplib::Client client("127.0.0.1", port);
    auto metrics = client.Get("/metrics", {{"Authorization", "Bearer " + kToken}});
    ASSERT_TRUE(metrics);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(metrics->body, m,
                                  std::regex(R"(\nqztd_http_requests_cut_total ([0-9]+))")));
    EXPECT_GE(std::stoul(m[1]), drips.size() + idle.size());
    EXPECT_EQ(qztd.stop(), 0);
}

// Per client address at most max_per_client connections (the next one is
// refused and closed, others are served); at max_connections in all, the
// connection idle the longest goes first.
TEST_F(GatewayFront, CapsConnectionsAndClosesTheLongestIdleFirst) {
    Simulator sim(dir);
    Qztd qztd(dir, configText(dir, sim, httpSection("max_per_client = 4\nmax_connections = 16\n")));
    const int port = qztd.httpPort();
    {
        std::vector<std::unique_ptr<Raw>> four;
        for (int i = 0; i < 4; ++i) {
            four.push_back(std::make_unique<Raw>("127.0.20.1", port));
        }
        Raw fifth("127.0.20.1", port);
        std::string refused = fifth.read(2s);
        EXPECT_NE(refused.find(" 503 "), std::string::npos) << refused;
        EXPECT_TRUE(fifth.ended());
        Raw other("127.0.20.2", port);
        ASSERT_TRUE(other.send(get("/api/v1/devices")));
        EXPECT_NE(other.read(2s, "\r\n\r\n").find(" 200 "), std::string::npos);
    }
    ASSERT_TRUE(waitUntil([&] { return healthMillis(port) >= 0; }, 2s));

    // Sixteen keep-alive connections, each idle after one answer, oldest first.
    std::vector<std::unique_ptr<Raw>> kept;
    for (int i = 0; i < 16; ++i) {
        kept.push_back(std::make_unique<Raw>(address(21, 1 + i), port));
        ASSERT_TRUE(kept.back()->send(get("/api/v1/devices")));
        ASSERT_NE(kept.back()->read(2s, "\"name\"").find(" 200 "), std::string::npos) << i;
        std::this_thread::sleep_for(20ms);
    }
    Raw newcomer("127.0.22.1", port);
    ASSERT_TRUE(newcomer.send(get("/api/v1/devices")));
    EXPECT_NE(newcomer.read(2s, "\r\n\r\n").find(" 200 "), std::string::npos);
    kept.front()->read(500ms);
    EXPECT_TRUE(kept.front()->ended()) << "the longest idle connection was kept";
    kept.back()->read(100ms);
    EXPECT_FALSE(kept.back()->ended());
    EXPECT_EQ(qztd.stop(), 0);
}

// Event streams hold no request worker: more streams than workers stay open
// and all get the next record while requests are answered; past max_streams
// a stream is refused with 503 and its connection closed.
TEST_F(GatewayFront, EventStreamsLiveApartAndRefusalsClose) {
    Simulator sim(dir, {"--pass-rate", "2"});
    Qztd qztd(dir, configText(dir, sim, httpSection("max_streams = 80\n")));
    const int port = qztd.httpPort();
    std::vector<std::unique_ptr<Raw>> streams;
    for (int i = 0; i < 80; ++i) {
        streams.push_back(std::make_unique<Raw>(address(30, 1 + i % 4), port));
        ASSERT_TRUE(streams.back()->send(get("/api/v1/records/stream")));
        ASSERT_NE(streams.back()->read(3s, "retry:").find(" 200 "), std::string::npos) << i;
    }
    EXPECT_GE(healthMillis(port), 0);
    Raw refused("127.0.31.1", port);
    ASSERT_TRUE(refused.send(get("/api/v1/records/stream")));
    std::string answer = refused.read(3s);
    EXPECT_NE(answer.find(" 503 "), std::string::npos) << answer;
    EXPECT_TRUE(refused.ended()) << "a refused stream stayed open";
    size_t fed = 0;
    for (auto& s : streams) {
        fed += s->read(5s, "event: record").find("event: record") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(fed, streams.size());
    EXPECT_EQ(qztd.stop(), 0);
}

// Commands to a silent lane hold their workers for the whole 15 s wait.
// Sixty of them from two addresses (within the per-client cap) would hold
// every worker; a third client is still answered at once, because one
// address holds at most a quarter of the workers.
TEST_F(GatewayFront, OneClientCannotTakeEveryWorker) {
    Simulator sim(dir);
    qzt_test::UdpPeer silent;
    Qztd qztd(dir, configText(dir, sim,
                              "[[device]]\nname = \"silent\"\naddress = \"127.0.0.1\"\nport = " +
                                  std::to_string(silent.port()) + "\n\n" + httpSection()));
    const int port = qztd.httpPort();
    const std::string body = R"({"action":"open"})";
    std::vector<std::unique_ptr<Raw>> commands;
    for (int i = 0; i < 60; ++i) {
        commands.push_back(std::make_unique<Raw>(address(60, 1 + i % 2), port));
        ASSERT_TRUE(commands.back()->send(
            "POST /api/v1/devices/silent/barrier HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            "Authorization: Bearer " +
            kToken + "\r\nContent-Type: application/json\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body));
    }
    std::this_thread::sleep_for(1s);  // all taken by workers, or waiting for them
    Raw other("127.0.61.1", port);
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(other.send(get("/api/v1/devices")));
    EXPECT_NE(other.read(5s, "\r\n\r\n").find(" 200 "), std::string::npos);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
    EXPECT_EQ(qztd.stop(), 0);  // withdraws the commands still queued
}

// The smaller holes, one row each: the Authorization header compared as
// sent, the exact JSON media type, bodies only with a length, heads of
// bounded size, tariff files only regular files in the folder.
TEST_F(GatewayFront, RefusesWhatOnlyLooksRight) {
    Simulator sim(dir);
    const std::string folder = dir.file("tariffs");
    mkdir(folder.c_str(), 0700);
    writeFile(folder + "/hourly.toml", readFile(TARIFF_CASES "/mode1_hourly/tariff.toml"));
    ASSERT_EQ(symlink("/etc/passwd", (folder + "/passwd.toml").c_str()), 0);
    ASSERT_EQ(symlink((folder + "/hourly.toml").c_str(), (folder + "/alias.toml").c_str()), 0);
    ASSERT_EQ(mkfifo((folder + "/pipe.toml").c_str(), 0600), 0);
    Qztd qztd(dir, configText(dir, sim, httpSection("tariffs = \"" + folder + "\"\n")));
    const int port = qztd.httpPort();
    const std::string almost = kToken.substr(0, kToken.size() - 1);
    const std::string last = kToken.substr(kToken.size() - 1);
    char encoded[4];
    std::snprintf(encoded, sizeof encoded, "%%%02X", static_cast<unsigned char>(last[0]));
    auto post = [&](const std::string& auth, const std::string& type, const std::string& body) {
        return "POST /api/v1/devices/lane-1/voice HTTP/1.1\r\nHost: 127.0.0.1\r\n"
               "Authorization: " +
               auth + "\r\nContent-Type: " + type +
               "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    const std::string voice = R"({"prompt":1})";
    const std::string bearer = "Bearer " + kToken;
    struct Case {
        const char* what;
        std::string request;
        const char* status;
    };
    const std::vector<Case> cases = {
        {"token as sent", post(bearer, "application/json", voice), " 200 "},
        {"scheme in any case", post("bearer " + kToken, "application/json", voice), " 200 "},
        {"last character %-encoded", post("Bearer " + almost + encoded, "application/json", voice),
         " 401 "},
        {"token cut short", post("Bearer " + almost, "application/json", voice), " 401 "},
        {"JSON with a charset", post(bearer, "application/json; charset=utf-8", voice), " 200 "},
        {"JSON in capitals", post(bearer, "Application/JSON", voice), " 200 "},
        {"a longer media type", post(bearer, "application/jsonfoo", voice), " 400 "},
        {"a JSON-like media type", post(bearer, "application/json-patch+json", voice), " 400 "},
        {"a chunked body",
         "POST /api/v1/devices/lane-1/voice HTTP/1.1\r\nHost: x\r\nAuthorization: " + bearer +
             "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
             "c\r\n" +
             voice + "\r\n0\r\n\r\n",
         " 411 "},
        {"a head of 20 KiB", get("/api/v1/health", "X-Pad: " + std::string(20000, 'a') + "\r\n"),
         " 431 "},
        {"a symbolic link to /etc/passwd", get("/api/v1/tariffs/passwd/plot.svg"), " 404 "},
        {"a symbolic link inside the folder", get("/api/v1/tariffs/alias/plot.svg"), " 404 "},
        {"a FIFO", get("/api/v1/tariffs/pipe/plot.svg"), " 404 "},
        {"a regular tariff file", get("/api/v1/tariffs/hourly/plot.svg"), " 200 "},
    };
    for (const auto& c : cases) {
        Raw raw("127.0.40.1", port);
        ASSERT_TRUE(raw.send(c.request)) << c.what;
        std::string answer = raw.read(5s, "\r\n\r\n");
        EXPECT_EQ(answer.substr(8, 5), c.status) << c.what << ": " << answer.substr(0, 200);
    }
    httplib::Client client("127.0.0.1", port);
    auto list = client.Get("/api/v1/tariffs", {{"Authorization", bearer}});
    ASSERT_TRUE(list);
    json names = json::array();
    const json listed = json::parse(list->body);
    for (const auto& t : listed["tariffs"]) {
        names.push_back(t["name"]);
    }
    EXPECT_EQ(names, json::array({"hourly"}));
    EXPECT_EQ(qztd.stop(), 0);
}
