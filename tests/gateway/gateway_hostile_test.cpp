// qztd under clients that misbehave: parallel commands to a lane that is slow
// or silent, names that cannot be topics, odd headers and files.  Real
// qztsim, qztd and UDP peers on loopback.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <iostream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "collector_support.h"
#include "harness.h"
#include "support/udp_peer.h"

using namespace gwtest;
using nlohmann::json;

namespace {

struct Answer {
    int status = 0;
    json body;
};

// A JSON POST from the loopback address `source` (one client address holds
// at most a quarter of the request workers, so parallel requests come from
// several), waiting up to 90 s for the answer.
Answer post(int port, const std::string& path, const std::string& body,
            const std::string& source = "127.0.0.1") {
    Answer a;
    const int fd = connectFrom(source, port);
    if (fd < 0) {
        return a;
    }
    const std::string request = "POST " + path +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                "Content-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    const auto end = std::chrono::steady_clock::now() + 90s;
    char buffer[4096];
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) {
            continue;
        }
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            break;  // Connection: close: the answer is whole
        }
        answer.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    const size_t bodyAt = answer.find("\r\n\r\n");
    if (answer.rfind("HTTP/1.1 ", 0) == 0 && bodyAt != std::string::npos) {
        a.status = std::atoi(answer.c_str() + 9);
        a.body = json::parse(answer.substr(bodyAt + 4), nullptr, false);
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

// `count` barrier openings sent at once from eight addresses; the answers in
// any order.
std::vector<Answer> openAtOnce(int port, const std::string& device, int count) {
    std::vector<Answer> answers(static_cast<size_t>(count));
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) {
        threads.emplace_back([&, i] {
            answers[static_cast<size_t>(i)] =
                post(port, "/api/v1/devices/" + device + "/barrier", R"({"action":"open"})",
                     "127.0.50." + std::to_string(1 + i % 8));
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    return answers;
}

std::string listing(const std::string& folder) {
    std::string out;
    if (DIR* d = opendir(folder.c_str())) {
        while (const dirent* e = readdir(d)) {
            struct stat info {};
            if (::stat((folder + "/" + e->d_name).c_str(), &info) == 0) {
                out += std::string(e->d_name) + " " + std::to_string(info.st_size) + "\n";
            }
        }
        closedir(d);
    }
    return out;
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
    EXPECT_LE(silent.requestCount(), frames + 6);  // the worker's own poll (its tries) at most
    EXPECT_EQ(post(port, "/api/v1/devices/lane-1/barrier", R"({"action":"open"})").status, 200);
    EXPECT_EQ(qztd.stop(), 0);
    EXPECT_EQ(qztd.log().find("AddressSanitizer"), std::string::npos) << qztd.log();
}

// SIGTERM while commands wait for a silent lane: they are withdrawn (503)
// at once instead of holding the stop for their whole 15 s wait.
TEST_F(GatewayHostile, StoppingWithdrawsQueuedCommands) {
    Simulator sim(dir);
    qzt_test::UdpPeer silent;
    std::ostringstream extra;
    extra << "[[device]]\nname = \"silent\"\naddress = \"127.0.0.1\"\nport = " << silent.port()
          << "\n\n[http]\nlisten = \"127.0.0.1:0\"\n";
    Qztd qztd(dir, configText(dir, sim, extra.str()));
    const int port = qztd.httpPort();
    std::vector<Answer> answers;
    std::thread commands([&] { answers = openAtOnce(port, "silent", 10); });
    std::this_thread::sleep_for(1500ms);
    const auto stopping = std::chrono::steady_clock::now();
    EXPECT_EQ(qztd.stop(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 5s);
    commands.join();
    for (const auto& a : answers) {
        EXPECT_TRUE(a.status == 503 || a.status == 502 || a.status == 0) << a.status;
    }
}

// A slow lane (every barrier answer 400 ms late, inside the exchange's 620 ms,
// so no command is tried twice) and 48 openings at once (one per request
// worker): about 37 fit into the 15 s wait; the rest, still queued after it,
// answer 503, the others 200, and the simulator opened the barrier exactly as
// often as 200 was answered.
TEST_F(GatewayHostile, BarrierOpensExactlyAsOftenAsAnsweredOk) {
    Simulator sim(dir, {"--delay", "400", "--fault-command", "05"});
    Qztd qztd(dir, configText(dir, sim, "[http]\nlisten = \"127.0.0.1:0\"\n"));
    const int port = qztd.httpPort();
    const std::string opened = "equipment output: open the barrier";
    const size_t before = occurrences(sim.trace(), opened);

    std::vector<Answer> answers = openAtOnce(port, "lane-1", 48);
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

// A database server that stops answering (SIGSTOP: its connections stay up)
// while records stream in: health still answers within a second, says 503
// with the reason once a call has hung for 5 s, and SIGTERM ends qztd within
// 10 s.  Nothing was deleted from the lane that is not stored: once the
// server runs again, a new qztd brings every record into the store once.
TEST_F(GatewayHostile, AStoppedDatabaseServerHoldsUpNeitherHealthNorShutdown) {
    qzttest::PgServer pg;
    ASSERT_TRUE(pg.start()) << pg.error();
    const std::string journal = dir.file("journal");
    Simulator sim(dir, {"--passes", "60", "--journal", journal});
    std::string config = configText(dir, sim, "[http]\nlisten = \"127.0.0.1:0\"\n");
    config = std::regex_replace(config, std::regex("url = \"sqlite://[^\"]*\""),
                                "url = \"" + pg.url() + "\"");
    auto health = [](int port, long long& millis) {
        auto begun = std::chrono::steady_clock::now();
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(10, 0);
        auto r = client.Get("/api/v1/health");
        millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - begun)
                     .count();
        return r ? std::make_pair(r->status, json::parse(r->body, nullptr, false))
                 : std::make_pair(0, json());
    };
    {
        Qztd qztd(dir, config);
        const int port = qztd.httpPort();
        ASSERT_TRUE(waitUntil(
            [&] {
                httplib::Client client("127.0.0.1", port);
                auto r = client.Get("/api/v1/devices");
                json list = r ? json::parse(r->body, nullptr, false) : json();
                return list.is_array() && !list.empty() && list[0].value("stored", 0) >= 10;
            },
            15s))
            << qztd.log();
        pg.freeze(true);
        const auto frozen = std::chrono::steady_clock::now();
        long long worst = 0;
        bool saidWhy = false;
        while (std::chrono::steady_clock::now() - frozen < 6500ms) {
            long long ms = 0;
            auto h = health(port, ms);
            worst = std::max(worst, ms);
            if (h.first == 503 &&
                h.second.value("reason", "").find("waited") != std::string::npos) {
                saidWhy = true;
                EXPECT_GE(std::chrono::steady_clock::now() - frozen, 4s);
            }
            std::this_thread::sleep_for(250ms);
        }
        EXPECT_LT(worst, 1000) << "health waited on the store";
        EXPECT_TRUE(saidWhy) << "no 503 naming the hung call\n" << qztd.log();
        const auto stopping = std::chrono::steady_clock::now();
        EXPECT_EQ(qztd.stop(), 0);  // SIGTERM, SIGKILL after 5 s more
        const auto stopMillis = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - stopping)
                                    .count();
        EXPECT_LT(stopMillis, 10000);
        std::cout << "store frozen: health answered within " << worst << " ms at worst; "
                  << "SIGTERM to exit " << stopMillis << " ms\n";
    }
    pg.freeze(false);
    Qztd again(dir, config, "again");
    const size_t created = occurrences(readFile(journal), "\n");
    ASSERT_EQ(created, 60u);
    EXPECT_TRUE(waitUntil(
        [&] {
            auto stored = qzttest::readPgStore(pg.url());
            return stored["lane-1"].size() >= created;
        },
        20s));
    auto stored = qzttest::readPgStore(pg.url())["lane-1"];
    EXPECT_EQ(stored.size(), created) << again.log();
    EXPECT_EQ(std::set<std::string>(stored.begin(), stored.end()).size(), stored.size());
    EXPECT_EQ(again.stop(), 0);
}

// A small volume (600 KiB) filled by the store: the WAL never grows into
// the room the records need (so collection goes on far past the point where
// a WAL of the default size had filled the disk), the health keeps the
// first error ("database or disk is full"), and once room is made the
// collection resumes by itself.
TEST_F(GatewayHostile, AFullDiskKeepsItsFirstErrorAndRecoversByItself) {
    const std::string volume = dir.file("volume");
    mkdir(volume.c_str(), 0700);
    if (::mount("tmpfs", volume.c_str(), "tmpfs", 0, "size=600k") != 0) {
        GTEST_SKIP() << "mounting a small tmpfs needs root";
    }
    struct Unmount {
        std::string path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{volume};
    auto configFor = [&](const Simulator& sim) {
        std::string text = "[service]\nlate_answer_ms = 20\n" +
                           configText(dir, sim, "[http]\nlisten = \"127.0.0.1:0\"\n");
        text = std::regex_replace(text, std::regex("url = \"sqlite://[^\"]*\""),
                                  "url = \"sqlite://" + volume + "/records.db\"");
        return std::regex_replace(text, std::regex("poll_ms = 100"), "poll_ms = 20");
    };
    {
        // The store's files as a first start makes them, without records.
        Simulator empty(dir, {"--passes", "0"});
        Qztd first(dir, configFor(empty), "first");
        ASSERT_TRUE(
            waitUntil([&] { return first.log().find("online") != std::string::npos; }, 10s));
        EXPECT_EQ(first.stop(), 0);
    }
    // Then the volume filled up to 90 KiB: room for the shared-memory file
    // (32 KiB), the WAL (which stays below 64 KiB) and some hundred records.
    struct statvfs room {};
    ASSERT_EQ(statvfs(volume.c_str(), &room), 0);
    const size_t free = static_cast<size_t>(room.f_bavail) * room.f_bsize;
    ASSERT_GT(free, 200u * 1024);
    const std::string filler = volume + "/filler";
    writeFile(filler, std::string(free - 90 * 1024, 'x'));
    Simulator sim(dir, {"--passes", "1200"});
    const std::string config = configFor(sim);
    Qztd qztd(dir, config);
    const int port = qztd.httpPort();
    auto health = [&] {
        httplib::Client client("127.0.0.1", port);
        auto r = client.Get("/api/v1/health");
        return r ? json::parse(r->body, nullptr, false) : json();
    };
    auto stored = [&] {
        httplib::Client client("127.0.0.1", port);
        auto r = client.Get("/api/v1/devices");
        json list = r ? json::parse(r->body, nullptr, false) : json();
        return list.is_array() && !list.empty() ? list[0].value("stored", int64_t{0}) : 0;
    };
    ASSERT_TRUE(waitUntil(
        [&] { return health().value("reason", "").find("full") != std::string::npos; }, 20s))
        << health().dump() << "\n"
        << qztd.log() << listing(volume);
    const json full = health();
    EXPECT_NE(full["store"]["reason"].get<std::string>().find("database or disk is full"),
              std::string::npos)
        << full.dump();
    EXPECT_EQ(full.dump().find("rollback"), std::string::npos) << full.dump();
    const int64_t before = stored();
    EXPECT_GT(before, 40) << "the WAL took the records' room\n" << listing(volume) << qztd.log();
    struct stat wal {};
    if (::stat((volume + "/records.db-wal").c_str(), &wal) == 0) {
        EXPECT_LE(wal.st_size, 128 * 1024);
    }
    std::remove(filler.c_str());
    EXPECT_TRUE(waitUntil([&] { return stored() > before + 30; }, 15s)) << qztd.log();
    EXPECT_TRUE(waitUntil([&] { return health().value("status", "") == "ok"; }, 10s));
    EXPECT_EQ(qztd.stop(), 0);
}

// Deletion frames duplicated on their way to the controller (10 %): each
// copy deletes a record, and the second one's record was never read.  Every
// such loss is reported -- as an error line, in the device's status and in
// qztd_records_lost_by_device_total -- and the reported number is exactly
// what the store misses against the simulator's journal; nothing is doubled.
TEST_F(GatewayHostile, EveryRecordLostToADoubledDeletionIsReported) {
    Simulator sim(dir, {"--passes", "60", "--journal", dir.file("journal")});
    qzttest::RelayProcess relay({sim.controllerPort()}, {"--up-dup", "0.1", "--seed", "24"});
    ASSERT_TRUE(relay.ready());
    std::ostringstream config;
    config << "[store]\nurl = \"sqlite://" << dir.file("records.db") << "\"\n"
           << "[service]\nwait = \"event\"\n"  // deletions verified by default
           << "[[device]]\nname = \"lane-0\"\naddress = \"127.0.0.1\"\nport = " << relay.ports()[0]
           << "\npoll_ms = 100\n"
           << "[http]\nlisten = \"127.0.0.1:0\"\n";
    Qztd qztd(dir, config.str());
    const int port = qztd.httpPort();
    ASSERT_GT(port, 0) << qztd.log();
    ASSERT_TRUE(waitUntil([&] { return qzttest::recordCount(sim.controllerPort()) == 0; }, 40s))
        << qztd.log();
    // The last deletion's count comes a moment after the controller is
    // empty: read the counter until it agrees with the store, or 10 s.
    httplib::Client client("127.0.0.1", port);
    auto lostReported = [&]() -> long {
        auto metrics = client.Get("/metrics");
        std::smatch m;
        if (!metrics ||
            !std::regex_search(
                metrics->body, m,
                std::regex(R"(qztd_records_lost_by_device_total\{device="lane-0"\} ([0-9]+))"))) {
            return -1;
        }
        return std::stol(m[1]);
    };
    const size_t journalSize =
        qzttest::readJournal(dir.file("journal"))[sim.controllerPort()].size();
    long reported = -1;
    waitUntil(
        [&] {
            reported = lostReported();
            const size_t stored = qzttest::readSqliteStore(dir.file("records.db"))["lane-0"].size();
            return reported == static_cast<long>(journalSize - stored);
        },
        10s);
    ASSERT_GE(reported, 0) << "no qztd_records_lost_by_device_total for lane-0";
    qztd.stop();
    const auto journal = qzttest::readJournal(dir.file("journal"))[sim.controllerPort()];
    const auto stored = qzttest::readSqliteStore(dir.file("records.db"))["lane-0"];
    std::set<std::string> unique(stored.begin(), stored.end());
    EXPECT_EQ(unique.size(), stored.size()) << "a record was stored twice";
    EXPECT_EQ(reported, static_cast<long>(journal.size() - stored.size())) << qztd.log();
    EXPECT_EQ(occurrences(qztd.log(), "unread record(s) lost") > 0, reported > 0) << qztd.log();
    std::printf("requests doubled: %zu of %zu stored, %ld reported lost; relay: %s", stored.size(),
                journal.size(), reported, relay.stop().c_str());
}
