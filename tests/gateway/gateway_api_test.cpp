// The HTTP API of qztd against real parts: qztsim on loopback, qztd with an
// SQLite store, and UDP peers that refuse or stay silent.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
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

// The config check turns down a five-character token, so this one is longer.
// TokenGuardsEveryApiRoute makes its near misses from it by adding or dropping one character.
const std::string kToken = "s3cret-token-for-tests";

// What call() hands back. status stays 0 and body stays null when no response came, so a lost
// connection fails a comparison with any real HTTP code instead of throwing.
struct Reply {
    int status = 0;
    json body;
    std::string text;
};

// Opens a new client for each request, so no connection state passes from one check to the next. A
// method other than GET, DELETE or POST is sent as PUT, and the body argument is dropped for GET
// and DELETE. The 30 s read timeout leaves room for commands that the gateway answers only after a
// device has stayed silent.
Reply call(int port, const std::string& method, const std::string& path,
           const std::string& body = "", const httplib::Headers& headers = {}) {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(30, 0);
    httplib::Result r = method == "GET"      ? client.Get(path.c_str(), headers)
                        : method == "DELETE" ? client.Delete(path.c_str(), headers)
                        : method == "POST"
                            ? client.Post(path.c_str(), headers, body, "application/json")
                            : client.Put(path.c_str(), headers, body, "application/json");
    Reply reply;
    if (!r) {
        return reply;
    }
    reply.status = r->status;
    reply.text = r->body;
    // The false argument turns parse exceptions off: a body that is not JSON, such as the SVG plot
    // or the script file, becomes a discarded value for which is_object() is false. text keeps the
    // raw body for such answers.
    reply.body = json::parse(r->body, nullptr, false);
    return reply;
}

// Sends no Authorization header, so it suits only set-ups without a token. Without a response the
// result is null, and a loop over null makes no pass, which lets the waits below simply poll
// again.
json devices(int port) {
    return call(port, "GET", "/api/v1/devices").body;
}

// Returns -1 for a name that is not in the list, so that it differs from a listed device that has
// stored 0 records so far.
int64_t storedOf(int port, const std::string& name) {
    for (const auto& d : devices(port)) {
        if (d.value("name", "") == name) {
            return d.value("stored", int64_t{0});
        }
    }
    return -1;
}

// Adds up all devices; with no response the sum is 0, which a wait for a larger total reads as
// "not yet".
int64_t storedTotal(int port) {
    int64_t total = 0;
    for (const auto& d : devices(port)) {
        total += d.value("stored", int64_t{0});
    }
    return total;
}

// A controller that answers every command with the status E1 (a refusal).
qzt_test::Bytes refusal() {
    return qzt_test::hexBytes("AC 02 E1 E1 E1 CA");
}

// Counts the places where the text occurs; the search resumes one character further on, so
// overlapping matches count too ("aa" is found twice in "aaa"). The count comes back as text, so
// compare it with "1" and not with 1, and use it for equality, not for order.
std::string countTrace(const std::string& trace, const std::string& what) {
    size_t n = 0;
    for (size_t at = trace.find(what); at != std::string::npos; at = trace.find(what, at + 1)) {
        ++n;
    }
    return std::to_string(n);
}

// Reads record events from the stream until `enough` says stop or 30 s pass.
std::vector<int64_t> readStream(int port, const std::string& path, const httplib::Headers& h,
                                const std::function<bool(const std::vector<int64_t>&)>& enough) {
    std::vector<int64_t> ids;
    // Network chunks do not follow event borders: one chunk may hold several events or end in the
    // middle of one. Bytes gather here, whole events are cut off at their blank line, and the
    // unfinished tail waits for the next chunk.
    std::string buffer;
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(30, 0);
    auto started = std::chrono::steady_clock::now();
    client.Get(path.c_str(), h, [&](const char* data, size_t size) {
        buffer.append(data, size);
        for (size_t end = buffer.find("\n\n"); end != std::string::npos;
             end = buffer.find("\n\n")) {
            std::string event = buffer.substr(0, end);
            buffer.erase(0, end + 2);
            std::smatch m;
            // Matches only an event whose id line is directly followed by "event: record" and a
            // data line, so anything else on the stream is passed over. Group 2 is the id; group 1
            // is the line start. Static, so the pattern is compiled once and not per event.
            static const std::regex idLine(R"((^|\n)id: ([0-9]+)\nevent: record\ndata: )");
            if (std::regex_search(event, m, idLine)) {
                ids.push_back(std::stoll(m[2]));
            }
        }
        // Returning false makes httplib end the request. The test runs once per chunk, after all
        // of its events are taken, so the result can hold more ids than `enough` asked for. The 30
        // s are checked only when data arrives; a silent stream is ended by the client's read
        // timeout instead.
        return !enough(ids) && std::chrono::steady_clock::now() - started < 30s;
    });
    return ids;
}

// A folder of tariff files: "hourly" (a valid hourly table), "broken" and
// "garbled" (do not compile) and files the listing must leave out.
std::string tariffFolder(const TempDir& dir) {
    const std::string folder = dir.file("tariffs");
    mkdir(folder.c_str(), 0700);
    // The plot and listing tests rely on this copy: it must compile, have mode 1 and explain
    // itself with "15 minutes free".
    writeFile(folder + "/hourly.toml", readFile(TARIFF_CASES "/mode1_hourly/tariff.toml"));
    writeFile(folder + "/broken.toml", "mode = 1\nfree_minutes = 15\nunknown_field = 3\n");
    writeFile(folder + "/garbled.toml", "mode = = 1\n");
    // A valid tariff whose name has spaces: the listing leaves it out and a plot request for it
    // gets 404, so the name alone decides.
    writeFile(folder + "/not a name.toml", "mode = 1\n");
    writeFile(folder + "/notes.txt", "not a tariff");
    // Lies beside the folder, not inside it. The plot test asks for it as "secret" and as
    // "..%2Fsecret" and expects 404 both times, although the file exists.
    writeFile(dir.file("secret.toml"), "mode = 1\n");
    return folder;
}

// GoogleTest builds a new fixture object for each test, so each has its own folder for store,
// config and logs. The simulator and qztd are locals of the test bodies and are therefore
// destroyed before the folder is.
class GatewayApi : public ::testing::Test {
protected:
    TempDir dir;
};

}  // namespace

// Reads, the four commands (each visible in the simulator's trace) and the
// metrics on a plain loopback set-up without a token.
TEST_F(GatewayApi, ServesStateRecordsCommandsAndMetrics) {
    // The simulator has to exist before the config is written, since configText takes it as an
    // argument. Being declared first, it also outlives qztd, which is destroyed in reverse order.
    Simulator sim(dir);
    // Port 0 lets the system choose a free port, so tests can run side by side; httpPort() tells
    // which one it became.
    Qztd qztd(dir, configText(dir, sim, "[http]\nlisten = \"127.0.0.1:0\"\n"));
    const int port = qztd.httpPort();
    // The checks on health, records and metrics below expect exact numbers, so they may start only
    // when all three records are stored.
    ASSERT_TRUE(waitUntil([&] { return storedOf(port, "lane-1") == 3; }, 10s)) << qztd.log();

    Reply health = call(port, "GET", "/api/v1/health");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body["status"], "ok");
    EXPECT_EQ(health.body["devices"], 1);
    EXPECT_EQ(health.body["online"], 1);
    EXPECT_EQ(health.body["backlog"], 0);

    json lane = devices(port).at(0);
    EXPECT_EQ(lane["name"], "lane-1");
    EXPECT_EQ(lane["address"], "127.0.0.1");
    EXPECT_EQ(lane["port"], sim.controllerPort());
    EXPECT_EQ(lane["online"], true);
    EXPECT_TRUE(lane["last_seen"].is_string());

    Reply records = call(port, "GET", "/api/v1/records");
    ASSERT_EQ(records.status, 200);
    ASSERT_EQ(records.body["records"].size(), 3u);
    json first = records.body["records"][0];
    EXPECT_EQ(first["device"], "lane-1");
    EXPECT_EQ(first["payload"].get<std::string>().substr(0, 10), "00A1B2C301");  // card, entry
    EXPECT_TRUE(first["collected_at"].is_string());
    // next_after is the id of the last record on the page, the value a client passes back as
    // `after` to get the next page.
    EXPECT_EQ(records.body["next_after"], records.body["records"][2]["id"]);

    struct Command {
        const char* method;
        const char* path;
        const char* body;
        const char* traced;  // what the simulator's trace shows for it
    };
    const Command commands[] = {
        {"POST", "/api/v1/devices/lane-1/barrier", R"({"action":"open"})",
         "equipment output: open the barrier, silent"},
        {"POST", "/api/v1/devices/lane-1/barrier", R"({"action":"hold"})", "hold the barrier open"},
        {"PUT", "/api/v1/devices/lane-1/clock", R"({"time":"2024-05-06T10:00:00"})",
         "clock set to 2024-05-06 10:00:00"},
        {"PUT", "/api/v1/devices/lane-1/clock", R"({"sync":true})", "clock set to"},
        {"POST", "/api/v1/devices/lane-1/voice", R"({"prompt":7})", "plays voice 07"},
        {"PUT", "/api/v1/boards/entry/text", R"({"text":"Lot <full> & \"closed\""})",
         "shows \"Lot <full> & \"closed\"\""},
    };
    for (const auto& c : commands) {
        // The count is taken before the command because a note may already be there: the first
        // clock command leaves "clock set to 2024-05-06 10:00:00", which also contains the "clock
        // set to" looked for after the sync. Only a changed count shows that this command arrived.
        const std::string before = countTrace(sim.trace(), c.traced);
        Reply r = call(port, c.method, c.path, c.body);
        EXPECT_EQ(r.status, 200) << c.path << " " << r.text;
        EXPECT_EQ(r.body["result"], "ok") << c.path;
        // The answer and the trace reach the test by different ways, so the note gets up to 2 s to
        // appear.
        EXPECT_TRUE(waitUntil([&] { return countTrace(sim.trace(), c.traced) != before; }, 2s))
            << c.path << " not seen: " << c.traced;
    }

    httplib::Client client("127.0.0.1", port);
    auto metrics = client.Get("/metrics");
    ASSERT_TRUE(metrics);
    EXPECT_EQ(metrics->status, 200);
    // The store figures fit together: three commits, three batches and a batch sum of three
    // records mean that each record was committed in a batch of its own. A change to how records
    // are batched changes these lines even if no record is lost.
    for (const char* line :
         {"qztd_records_stored_total{device=\"lane-1\"} 3",
          "qztd_store_records{device=\"lane-1\"} 3", "qztd_backlog{device=\"lane-1\"} 0",
          "qztd_device_state{device=\"lane-1\",state=\"online\"} 1",
          "qztd_device_online{device=\"lane-1\"} 1", "qztd_store_up 1",
          "# TYPE qztd_exchanges_total counter", "# TYPE qztd_exchange_failures_total counter",
          "qztd_store_commit_seconds_count 3", "qztd_store_batch_records_sum 3",
          "qztd_store_batch_records_count 3", "qztd_store_commit_wait_seconds_count 3"}) {
        EXPECT_NE(metrics->body.find(line), std::string::npos) << line << "\n" << metrics->body;
    }
    // Frames went out, and the three commits took some time.
    std::smatch m;
    // The value depends on timing, so it is read out and compared with a lower bound instead of an
    // exact text. ASSERT is needed here, as m[1] has no number in it when the search fails.
    ASSERT_TRUE(std::regex_search(
        metrics->body, m, std::regex(R"(qztd_exchanges_total\{device="lane-1"\} ([0-9]+))")));
    EXPECT_GT(std::stoll(m[1]), 10);
    ASSERT_TRUE(std::regex_search(metrics->body, m,
                                  std::regex(R"(qztd_store_commit_seconds_sum ([0-9.e-]+))")));
    EXPECT_GT(std::stod(m[1]), 0.0);
    EXPECT_EQ(qztd.stop(), 0);
}

// Every refusal of bad input answers 400 and sends nothing; unknown names
// answer 404; a refusing device 409 with its status; a silent one 502.
TEST_F(GatewayApi, AnswersEachErrorWithItsCode) {
    Simulator sim(dir);
    qzt_test::UdpPeer refuser;  // a controller that refuses every command
    refuser.answerAlways(refusal());
    qzt_test::UdpPeer silent;  // a controller and a board that never answer
    qzt_test::UdpPeer ledRefuser;
    ledRefuser.answerAlways(qzt_test::hexBytes("0B EE B0"));
    std::ostringstream extra;
    // The silent peer serves as a device and as a board at once, since both only need a port that
    // gives no answer. These sections are added to what configText writes, which already holds
    // lane-1 and the board "entry".
    extra << "[[device]]\nname = \"refuser\"\naddress = \"127.0.0.1\"\nport = " << refuser.port()
          << "\n\n[[device]]\nname = \"silent\"\naddress = \"127.0.0.1\"\nport = " << silent.port()
          << "\n\n[[board]]\nname = \"dark\"\naddress = \"127.0.0.1\"\nport = " << silent.port()
          << "\n\n[[board]]\nname = \"stubborn\"\naddress = \"127.0.0.1\"\nport = "
          << ledRefuser.port() << "\n\n[http]\nlisten = \"127.0.0.1:0\"\n";
    Qztd qztd(dir, configText(dir, sim, extra.str()));
    const int port = qztd.httpPort();
    ASSERT_TRUE(waitUntil([&] { return storedOf(port, "lane-1") == 3; }, 10s)) << qztd.log();

    const std::string barrier = "/api/v1/devices/lane-1/barrier";
    const std::string clock = "/api/v1/devices/lane-1/clock";
    const std::string voice = "/api/v1/devices/lane-1/voice";
    const std::string text = "/api/v1/boards/entry/text";
    struct Case {
        std::string method, path, body;
        int status;
    };
    // The rows sit on both sides of a limit where there is one: prompts 0 and 8 are refused while
    // 1 and 7 are used as valid elsewhere in these tests, and a text of 65 characters is refused.
    // A number sent as text ("3") is not converted. "lane-1" asked for as a board gives 404,
    // because device names and board names are looked up separately.
    const std::vector<Case> refused = {
        {"POST", barrier, "{\"action\":", 400},
        {"POST", barrier, R"(["open"])", 400},
        {"POST", barrier, R"({"action":"fly"})", 400},
        {"POST", barrier, R"({"action":1})", 400},
        {"PUT", clock, R"({})", 400},
        {"PUT", clock, R"({"sync":false})", 400},
        {"PUT", clock, R"({"time":"2024-02-30T10:00:00"})", 400},
        {"PUT", clock, R"({"time":"2024-05-06 10:00"})", 400},
        {"PUT", clock, R"({"time":"2024-05-06T10:00:00","sync":true})", 400},
        {"POST", voice, R"({"prompt":0})", 400},
        {"POST", voice, R"({"prompt":8})", 400},
        {"POST", voice, R"({"prompt":"3"})", 400},
        {"PUT", text, R"({"text":""})", 400},
        {"PUT", text, "{\"text\":\"" + std::string(65, 'x') + "\"}", 400},
        {"PUT", text, R"({"text":"line\nbreak"})", 400},
        {"GET", "/api/v1/records?limit=abc", "", 400},
        {"GET", "/api/v1/records?limit=0", "", 400},
        {"GET", "/api/v1/records?limit=-5", "", 400},
        {"GET", "/api/v1/records?after=1x", "", 400},
        {"GET", "/api/v1/records?after=-1", "", 400},
        {"GET", "/api/v1/records/stream?after=z", "", 400},
        {"POST", "/api/v1/devices/nobody/barrier", R"({"action":"open"})", 404},
        {"PUT", "/api/v1/devices/nobody/clock", R"({"sync":true})", 404},
        {"PUT", "/api/v1/boards/lane-1/text", R"({"text":"hi"})", 404},
        {"GET", "/api/v1/records?device=nobody", "", 404},
        {"GET", "/api/v1/nothing", "", 404},
        {"GET", "/missing.js", "", 404},
    };
    // Taken before the first bad request, so that the counts at the end cover the two hand-made
    // requests as well as the table.
    const std::string traceBefore = sim.trace();
    // What a page of another origin could send: a plain-text body, or a
    // request to a rebound host name.
    httplib::Client client("127.0.0.1", port);
    // The body is the same JSON that opens the barrier elsewhere; only the content type differs,
    // so the 400 can come from nothing else. call() cannot send this, as it fixes
    // application/json.
    auto plain = client.Post(barrier.c_str(), R"({"action":"open"})", "text/plain");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->status, 400);
    auto rebound = client.Post(barrier.c_str(), {{"Host", "attacker.example:8080"}},
                               R"({"action":"open"})", "application/json");
    ASSERT_TRUE(rebound);
    EXPECT_EQ(rebound->status, 400);
    for (const auto& c : refused) {
        Reply r = call(port, c.method, c.path, c.body);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.body;
        // is_object() has to come first: looking up a key in a value that is not an object throws,
        // and the && stops before that. A missing key yields null, which is not a string, so the
        // check then fails normally.
        EXPECT_TRUE(r.body.is_object() && r.body["error"].is_string() &&
                    r.body["reason"].is_string())
            << c.path << ": " << r.text;
    }
    // Nothing of it reached the controller or the board.
    const std::string after = sim.trace();
    // One note for each kind of command: barrier, clock, voice and board text. Comparing counts
    // per note, not the two traces as a whole, allows other traffic to be traced meanwhile.
    for (const char* note : {"equipment output", "clock set", "plays voice", "shows"}) {
        EXPECT_EQ(countTrace(after, note), countTrace(traceBefore, note)) << note;
    }

    Reply r = call(port, "POST", "/api/v1/devices/refuser/barrier", R"({"action":"open"})");
    EXPECT_EQ(r.status, 409) << r.text;
    EXPECT_EQ(r.body["status"], "3");  // E1 maps to the status result "3"
    r = call(port, "PUT", "/api/v1/boards/stubborn/text", R"({"text":"hi"})");
    EXPECT_EQ(r.status, 409) << r.text;
    EXPECT_EQ(r.body["status"], "EE");
    r = call(port, "POST", "/api/v1/devices/silent/voice", R"({"prompt":1})");
    EXPECT_EQ(r.status, 502) << r.text;
    r = call(port, "PUT", "/api/v1/boards/dark/text", R"({"text":"hi"})");
    EXPECT_EQ(r.status, 502) << r.text;

    Reply health = call(port, "GET", "/api/v1/health");
    // Three devices are lane-1, refuser and silent; three boards are entry, dark and stubborn.
    // Only lane-1 counts as online: a controller that answers everything with a refusal does not.
    EXPECT_EQ(health.body["devices"], 3);
    EXPECT_EQ(health.body["online"], 1);
    EXPECT_EQ(health.body["boards"], 3);
}

// The store's server down: reads answer 503 and the health says why; they
// work again once it is back.
TEST_F(GatewayApi, AnswersUnavailableWhileTheStoreIsDown) {
    qzttest::PgServer pg;
    ASSERT_TRUE(pg.start()) << pg.error();
    Simulator sim(dir);
    std::string config = configText(dir, sim, "[http]\nlisten = \"127.0.0.1:0\"\n");
    // configText writes an SQLite store, so its url line is swapped for the PostgreSQL one. The
    // pattern runs to the closing quote and leaves the rest of the config as it is. The server
    // must already be running, as its URL goes into the file.
    config = std::regex_replace(config, std::regex("url = \"sqlite://[^\"]*\""),
                                "url = \"" + pg.url() + "\"");
    Qztd qztd(dir, config);
    const int port = qztd.httpPort();
    ASSERT_TRUE(waitUntil([&] { return storedOf(port, "lane-1") == 3; }, 15s)) << qztd.log();

    // Stopped only after the three records are stored, so that the last check can tell whether
    // they outlast the outage.
    pg.stop();
    Reply records = call(port, "GET", "/api/v1/records");
    EXPECT_EQ(records.status, 503) << records.text;
    EXPECT_EQ(records.body["error"], "unavailable");
    Reply health = call(port, "GET", "/api/v1/health");
    EXPECT_EQ(health.status, 503) << health.text;
    EXPECT_EQ(health.body["status"], "store failing");
    EXPECT_EQ(health.body["store"]["ok"], false);
    EXPECT_TRUE(health.body["reason"].is_string());

    // qztd keeps running with its old config, so the server has to come back under the same URL;
    // starting the same PgServer object again does that.
    ASSERT_TRUE(pg.start()) << pg.error();
    // How soon qztd notices the returned store is not fixed, so the request is repeated for up to
    // 20 s. The count after it shows that no record was lost or stored twice.
    EXPECT_TRUE(waitUntil([&] { return call(port, "GET", "/api/v1/records").status == 200; }, 20s));
    EXPECT_EQ(call(port, "GET", "/api/v1/records").body["records"].size(), 3u);
}

// With a token every API route needs it as a bearer header; only the event
// stream also takes ?token=; the dashboard's files need none.
TEST_F(GatewayApi, TokenGuardsEveryApiRoute) {
    Simulator sim(dir);
    Qztd qztd(dir, configText(dir, sim,
                              "[http]\nlisten = \"127.0.0.1:0\"\ntoken = \"" + kToken + "\"\n"));
    const int port = qztd.httpPort();
    const httplib::Headers good = {{"Authorization", "Bearer " + kToken}};
    // Health is 503 ("down") until the lane has answered its first poll.
    ASSERT_TRUE(
        waitUntil([&] { return call(port, "GET", "/api/v1/health", "", good).status == 200; }, 5s));
    struct Case {
        std::string path;
        httplib::Headers headers;
        int status;
    };
    // Near misses come first: a token one character too long, one too short, another scheme and no
    // scheme at all. The accepted "bearer" row shows that the scheme's name may be in lower case.
    // The stream appears only with refusals here, because call() waits for a whole body and an
    // accepted stream stays open.
    const std::vector<Case> cases = {
        {"/api/v1/devices", {}, 401},
        {"/api/v1/devices", {{"Authorization", "Bearer wrong"}}, 401},
        {"/api/v1/devices", {{"Authorization", "Bearer " + kToken + "x"}}, 401},
        {"/api/v1/devices", {{"Authorization", "Bearer " + kToken.substr(1)}}, 401},
        {"/api/v1/devices", {{"Authorization", "Basic " + kToken}}, 401},
        {"/api/v1/devices", {{"Authorization", kToken}}, 401},
        {"/api/v1/devices?token=" + kToken, {}, 401},
        {"/api/v1/health", {}, 200},  // public, for load balancers (counts only)
        {"/api/v1/records", {}, 401},
        {"/metrics", {}, 401},
        {"/api/v1/records/stream", {}, 401},
        {"/api/v1/records/stream?token=wrong", {}, 401},
        {"/api/v1/devices", good, 200},
        {"/api/v1/devices", {{"Authorization", "bearer " + kToken}}, 200},
        {"/api/v1/health", good, 200},
        {"/metrics", good, 200},
        {"/", {}, 200},
        {"/app.js", {}, 200},
    };
    for (const auto& c : cases) {
        Reply r = call(port, "GET", c.path, "", c.headers);
        EXPECT_EQ(r.status, c.status) << c.path;
        if (c.status == 401) {
            EXPECT_EQ(r.body["error"], "unauthorized") << c.path;
        }
    }
    EXPECT_EQ(call(port, "POST", "/api/v1/devices/lane-1/barrier", R"({"action":"open"})").status,
              401);
    // The 401 alone would not show that the command was held back; the simulator's trace does.
    EXPECT_EQ(sim.trace().find("open the barrier"), std::string::npos);

    // The stream with ?token= opens and delivers (the replay of the store).
    ASSERT_TRUE(waitUntil(
        [&] {
            // storedOf() cannot be used here, as it sends no token and would see only the refusal.
            return call(port, "GET", "/api/v1/devices", "", good).body[0].value("stored", 0) == 3;
        },
        10s));
    auto ids = readStream(port, "/api/v1/records/stream?after=0&token=" + kToken, {},
                          [](const std::vector<int64_t>& got) { return got.size() >= 3; });
    // readStream stops at three or more ids, so a fourth event in the same chunk would be noticed
    // here.
    EXPECT_EQ(ids.size(), 3u);
}

// Without a token only a loopback address may listen: check and run both
// refuse the file with exit 2, naming the line of `listen`.
TEST_F(GatewayApi, ConfigRefusesAnOpenListenWithoutToken) {
    const std::string head =
        "[store]\nurl = \"sqlite://" + dir.file("c.db") +
        "\"\n[[device]]\nname = \"lane-1\"\naddress = \"127.0.0.1\"\nport = 5000\n";
    struct Case {
        std::string http;
        int status;
        std::string says;
    };
    const std::vector<Case> cases = {
        {"[http]\nlisten = \"0.0.0.0:8080\"\n", 2, ":8: listen in [http] is not a loopback"},
        {"[http]\nlisten = \"192.0.2.10:8080\"\n", 2, ":8: listen in [http] is not a loopback"},
        {"[http]\nlisten = \"0.0.0.0:8080\"\ntoken = \"" + kToken + "\"\n", 0, "ok"},
        {"[http]\nlisten = \"127.0.0.2:8080\"\n", 0, "ok"},
        {"[http]\nlisten = \"[::1]:8080\"\n", 0, "ok"},
        {"[http]\nlisten = \"localhost:8080\"\n", 0, "ok"},
        {"[http]\nlisten = \"127.0.0.1\"\n", 2, ":8: listen in [http] must be"},
        {"[http]\nlisten = \"127.0.0.1:8080\"\ntoken = \"short\"\n", 2, ":9: token"},
        {"[http]\nlisten = \"127.0.0.1:8080\"\ntokn = \"" + kToken + "\"\n", 2,
         ":9: unknown key \"tokn\""},
        {"[mqtt]\nurl = \"http://127.0.0.1\"\nsite = \"a\"\n", 2, ":8: url in [mqtt]"},
        {"[mqtt]\nurl = \"mqtt://127.0.0.1:1883\"\n", 2, "[mqtt] needs a site"},
        {"[mqtt]\nurl = \"mqtt://127.0.0.1:1883\"\nsite = \"a/b\"\n", 2, ":9: site"},
        {"[[board]]\nname = \"lane-1\"\naddress = \"127.0.0.1\"\nport = 6000\n", 2,
         ":8: the name \"lane-1\" is used twice"},
        {"[[board]]\nname = \"b\"\naddress = \"127.0.0.1\"\nport = 6000\nstation = 300\n", 2,
         ":11: station"},
        {"[[board]]\nname = \"b\"\naddress = \"127.0.0.1\"\nport = 6000\nwait = \"event\"\n", 0,
         "ok"},
        {"[[board]]\nname = \"b\"\naddress = \"127.0.0.1\"\nport = 6000\nwait = \"fast\"\n", 2,
         ":11: wait in [[board]]"},
    };
    for (const auto& c : cases) {
        std::string output;
        EXPECT_EQ(qztdCheck(dir, head + c.http, output), c.status) << c.http << output;
        EXPECT_NE(output.find(c.says), std::string::npos) << c.http << output;
    }
    // `run` refuses the same file before it touches anything.
    writeFile(dir.file("open.toml"), head + cases[0].http);
    Child run;
    run.start({QZTD_PATH, "run", "--config", dir.file("open.toml")}, dir.file("run.out"),
              dir.file("run.err"));
    // Waiting for the process to end by itself comes before stop(), so that the 2 is its own exit
    // code and not the result of being stopped.
    ASSERT_TRUE(waitUntil([&] { return !run.running(); }, 10s));
    EXPECT_EQ(run.stop(), 2);
    EXPECT_NE(readFile(dir.file("run.err")).find(":8: listen in [http]"), std::string::npos);
}

// 1,000 records from ten controllers, paged with an odd page size: ascending
// ids, none missing, none repeated, exactly the records the simulator made.
TEST_F(GatewayApi, PagesThroughAThousandRecordsWithoutGapsOrRepeats) {
    std::vector<std::string> args = {"--passes", "100", "--journal", dir.file("journal")};
    // The loop starts at 1 because the simulator has one controller without being asked: nine more
    // make ten, and ten times 100 passes make the 1000 records expected below.
    for (int i = 1; i < 10; ++i) {
        args.insert(args.end(), {"--controller", "0"});
    }
    Simulator sim(dir, args);
    std::ostringstream config;
    config << lanesConfig(dir, sim, 10);
    config << "[http]\nlisten = \"127.0.0.1:0\"\n";
    Qztd qztd(dir, config.str());
    const int port = qztd.httpPort();
    // With --passes a controller starts with the generated records only.
    ASSERT_TRUE(waitUntil([&] { return storedTotal(port) == 1000; }, 90s)) << storedTotal(port);

    std::set<std::string> journal;
    std::istringstream lines(readFile(dir.file("journal")));
    // Each journal entry is two words, of which only the second, the record's hex, is kept. A set
    // of 1000 entries proves that all payloads differ, which the comparison at the end needs.
    for (std::string p, hex; lines >> p >> hex;) {
        journal.insert(hex);
    }
    ASSERT_EQ(journal.size(), 1000u);

    std::vector<int64_t> ids;
    // A multiset, since a plain set would hide a record that was served twice.
    std::multiset<std::string> payloads;
    int64_t after = 0;
    // With 97 a page, ten full pages bring 970 records, the eleventh brings 30 and the twelfth is
    // empty and ends the loop. The bound of 100 keeps a cursor that does not move from looping for
    // good.
    for (int page = 0; page < 100; ++page) {
        Reply r = call(port, "GET", "/api/v1/records?limit=97&after=" + std::to_string(after));
        ASSERT_EQ(r.status, 200);
        if (r.body["records"].empty()) {
            // An empty page returns the cursor it was given, so a client can go on asking from
            // there when new records come.
            EXPECT_EQ(r.body["next_after"], after);
            break;
        }
        EXPECT_LE(r.body["records"].size(), 97u);
        for (const auto& rec : r.body["records"]) {
            ids.push_back(rec["id"]);
            payloads.insert(rec["payload"].get<std::string>());
        }
        after = r.body["next_after"];
        EXPECT_EQ(after, ids.back());
    }
    ASSERT_EQ(ids.size(), 1000u);
    for (size_t i = 1; i < ids.size(); ++i) {
        ASSERT_LT(ids[i - 1], ids[i]) << "at " << i;
    }
    // Each of the 1000 distinct journal entries occurs once among 1000 payloads, which leaves no
    // room for a missing or a foreign record.
    for (const auto& hex : journal) {
        EXPECT_EQ(payloads.count(hex), 1u) << hex;
    }
    // A limit above 1000 is taken as 1000; one device's records only.
    Reply big = call(port, "GET", "/api/v1/records?limit=5000");
    EXPECT_EQ(big.body["records"].size(), 1000u);
    Reply one = call(port, "GET", "/api/v1/records?limit=1000&device=lane-3");
    EXPECT_EQ(one.body["records"].size(), 100u);
    for (const auto& rec : one.body["records"]) {
        EXPECT_EQ(rec["device"], "lane-3");
    }
}

// The event stream while five controllers drain: every record once, and a
// client that reconnects with Last-Event-ID misses nothing and gets no repeat.
TEST_F(GatewayApi, StreamsEveryRecordOnceDuringADrain) {
    std::vector<std::string> args = {"--passes", "60"};
    // Four controllers are added to the one already there, five in all with 60 records each, which
    // is the total of 300 below.
    for (int i = 1; i < 5; ++i) {
        args.insert(args.end(), {"--controller", "0"});
    }
    Simulator sim(dir, args);
    std::ostringstream config;
    config << lanesConfig(dir, sim, 5);
    config << "[http]\nlisten = \"127.0.0.1:0\"\n";
    Qztd qztd(dir, config.str());
    const int port = qztd.httpPort();
    const size_t total = 5 * 60;

    // The first connection takes 100 events and goes away mid-drain...
    auto first = readStream(port, "/api/v1/records/stream?after=0", {},
                            [](const std::vector<int64_t>& got) { return got.size() >= 100; });
    ASSERT_GE(first.size(), 100u);
    // Proves that the first connection ended while records were still arriving. If all 300 were
    // already stored, the second stream would only replay the store, and the change from replay to
    // live events would go untested.
    EXPECT_LT(storedTotal(port), static_cast<int64_t>(total)) << "the drain ended too early";
    // ...and resumes from its last event id, as EventSource does.
    auto rest = readStream(
        port, "/api/v1/records/stream", {{"Last-Event-ID", std::to_string(first.back())}},
        [&](const std::vector<int64_t>& got) { return first.size() + got.size() >= total; });
    std::vector<int64_t> all = first;
    all.insert(all.end(), rest.begin(), rest.end());
    std::set<int64_t> unique(all.begin(), all.end());
    EXPECT_EQ(unique.size(), all.size()) << "an event came twice";

    // One page is enough, as the limit of 1000 is above the 300 records. The store is the
    // reference for the ids the stream should have delivered.
    Reply stored = call(port, "GET", "/api/v1/records?limit=1000");
    std::set<int64_t> expected;
    for (const auto& rec : stored.body["records"]) {
        expected.insert(rec["id"].get<int64_t>());
    }
    EXPECT_EQ(expected.size(), total);
    EXPECT_EQ(unique, expected);

    // An open stream does not hold up a clean stop; it ends with the service.
    std::atomic<bool> ended{false};
    // The predicate never asks for a stop, so the call returns when the service closes the stream.
    // Up to join() only EXPECT checks are used: an ASSERT would leave the function early, and
    // destroying a thread that is not joined ends the whole program.
    std::thread reader([&] {
        readStream(port, "/api/v1/records/stream", {},
                   [](const std::vector<int64_t>&) { return false; });
        ended = true;
    });
    // Gives the reader time to connect, so that a stream is open when the stop begins.
    std::this_thread::sleep_for(300ms);
    auto stopping = std::chrono::steady_clock::now();
    EXPECT_EQ(qztd.stop(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 4s);
    EXPECT_TRUE(waitUntil([&] { return ended.load(); }, 5s));
    reader.join();
}

// docs/openapi.yaml and the server agree: every documented route answers
// (never the "no such route" 404), and no served route is undocumented.
TEST_F(GatewayApi, ServesExactlyTheRoutesOfTheOpenApiDescription) {
    std::ifstream yaml(OPENAPI_PATH);
    ASSERT_TRUE(yaml) << OPENAPI_PATH;
    std::set<std::string> documented;
    std::string path;
    bool inPaths = false;
    // The description is read by indentation, not with a YAML parser: two spaces before a path,
    // four before a method, nothing after the colon. Paths written in quotes or indented otherwise
    // are not recognised.
    static const std::regex pathLine(R"(^  (/[^:]*):\s*$)");
    static const std::regex methodLine(R"(^    (get|post|put|delete|patch):\s*$)");
    for (std::string line; std::getline(yaml, line);) {
        std::smatch m;
        // Has to be tested before the next branch, which treats any other text in the first column
        // as the end of the paths section.
        if (line.rfind("paths:", 0) == 0) {
            inPaths = true;
        } else if (!line.empty() && line[0] != ' ') {
            inPaths = false;
        } else if (inPaths && std::regex_match(line, m, pathLine)) {
            path = m[1];
        } else if (inPaths && std::regex_match(line, m, methodLine)) {
            std::string method = m[1];
            // The log writes methods in capitals and the description in small letters. The cast to
            // unsigned char is there because toupper is undefined for negative values.
            for (auto& c : method) {
                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            }
            documented.insert(method + " " + path);
        }
    }
    // Guards the patterns above: if the file's layout changed and they matched next to nothing,
    // this says so directly.
    ASSERT_GE(documented.size(), 10u);

    Simulator sim(dir);
    const std::string tariffs = tariffFolder(dir);
    Qztd qztd(dir, configText(dir, sim,
                              "[http]\nlisten = \"127.0.0.1:0\"\ntariffs = \"" + tariffs + "\"\n"));
    const int port = qztd.httpPort();
    // The server lists what it serves in its log at start.
    std::set<std::string> served;
    std::istringstream log(qztd.log());
    for (std::string line; std::getline(log, line);) {
        size_t at = line.find("http: routes: ");
        if (at == std::string::npos) {
            continue;
        }
        // 14 is the length of "http: routes: ", so what remains is the list itself, such as "GET
        // /metrics; GET /api/v1/devices". It is split at the semicolons, and the blank before each
        // route is removed.
        std::istringstream list(line.substr(at + 14));
        for (std::string route; std::getline(list, route, ';');) {
            served.insert(route.substr(route.find_first_not_of(' ')));
        }
    }
    // Comparing whole sets covers both directions at once: a route missing from either side shows
    // up in the printed difference.
    EXPECT_EQ(served, documented);

    for (const auto& route : documented) {
        std::string method = route.substr(0, route.find(' '));
        std::string target = route.substr(route.find(' ') + 1);
        // The placeholders become names that exist in this set-up. An unknown name would be
        // answered with 404 too, which could not be told from a route that is not served.
        target = std::regex_replace(target, std::regex(R"(/devices/\{name\})"), "/devices/lane-1");
        target = std::regex_replace(target, std::regex(R"(/boards/\{name\})"), "/boards/entry");
        target = std::regex_replace(target, std::regex(R"(/tariffs/\{name\})"), "/tariffs/hourly");
        // The stream does not end by itself, so call() would wait for its body in vain; one
        // replayed or live event is proof enough.
        if (target == "/api/v1/records/stream") {
            auto ids = readStream(port, target + "?after=0", {},
                                  [](const std::vector<int64_t>& got) { return got.size() >= 1; });
            EXPECT_FALSE(ids.empty()) << route;
            continue;
        }
        // An empty object is a poor command on purpose: a 400 shows that the route was found and
        // read its body, without a valid command having to be made up for each one.
        Reply r = call(port, method, target, "{}");
        EXPECT_NE(r.text.find("no such route"), 0u) << route;
        // Health may still be "down" (503) before the lane's first poll;
        // nobody is signed in: the one route that answers so.
        const bool nobody = route == "GET /api/v1/session" && r.status == 401;
        // 404 is not among the accepted codes, so a documented route that the server does not know
        // fails here.
        EXPECT_TRUE(r.status == 200 || r.status == 400 || nobody ||
                    (target == "/api/v1/health" && r.status == 503))
            << route << " " << r.status << r.text;
    }
}

// The tariff page's routes: the listing, the plot of a listed tariff, and
// every refusal (unknown or path-like names, bad parameters, a file that
// does not compile, a missing token).
TEST_F(GatewayApi, ServesTariffListAndPlots) {
    Simulator sim(dir);
    const std::string tariffs = tariffFolder(dir);
    Qztd qztd(dir, configText(dir, sim,
                              "[http]\nlisten = \"127.0.0.1:0\"\ntoken = \"" + kToken +
                                  "\"\ntariffs = \"" + tariffs + "\"\n"));
    const int port = qztd.httpPort();
    const httplib::Headers auth = {{"Authorization", "Bearer " + kToken}};

    Reply list = call(port, "GET", "/api/v1/tariffs", "", auth);
    ASSERT_EQ(list.status, 200) << list.text;
    // Broken tariffs are listed along with the good one, while notes.txt and the name with spaces
    // are left out. The next lines rely on the order by name: broken, garbled, hourly.
    ASSERT_EQ(list.body["tariffs"].size(), 3u) << list.text;
    json broken = list.body["tariffs"][0];
    json garbled = list.body["tariffs"][1];
    json hourly = list.body["tariffs"][2];
    // Errors name the file, never the server's folder.
    EXPECT_EQ(garbled["name"], "garbled");
    EXPECT_EQ(garbled.value("error", "").rfind("garbled.toml:1:", 0), 0u) << garbled;
    EXPECT_EQ(list.text.find(dir.path()), std::string::npos) << list.text;
    EXPECT_EQ(broken["name"], "broken");
    // The file does say mode = 1, but a tariff that fails to compile is listed without a mode.
    EXPECT_TRUE(broken["mode"].is_null());
    EXPECT_NE(broken.value("error", "").find("unknown_field"), std::string::npos) << broken;
    EXPECT_EQ(hourly["name"], "hourly");
    EXPECT_EQ(hourly["mode"], 1);
    EXPECT_NE(hourly["explanation"].get<std::string>().find("15 minutes free"), std::string::npos)
        << hourly;

    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(30, 0);
    // Sent with a client of its own, since Reply does not keep headers and the content type is
    // checked below.
    auto plot =
        client.Get("/api/v1/tariffs/hourly/plot.svg?entry=2024-05-06T08:00:00&until=48", auth);
    ASSERT_TRUE(plot);
    ASSERT_EQ(plot->status, 200) << plot->body;
    EXPECT_EQ(plot->get_header_value("Content-Type"), "image/svg+xml");
    EXPECT_EQ(plot->body.rfind("<svg", 0) == 0 || plot->body.rfind("<?xml", 0) == 0, true);
    // Borrows countTrace for the SVG text: one curve, drawn once.
    EXPECT_EQ(countTrace(plot->body, "class=\"fee-line\""), "1");
    // The same plot without parameters: entry now, 24 hours.
    EXPECT_EQ(call(port, "GET", "/api/v1/tariffs/hourly/plot.svg", "", auth).status, 200);

    struct Case {
        std::string path;
        int status;
        std::string says;
    };
    // The names from missing to the one with spaces, and notes, must give 404; broken exists but
    // cannot be compiled, so it gives 400 with the reason. For hourly, the reason must name the
    // parameter at fault. 2024-02-30 has the right form but is no real date, so the calendar is
    // checked as well as the pattern.
    const std::vector<Case> cases = {
        {"/api/v1/tariffs/missing/plot.svg", 404, ""},
        {"/api/v1/tariffs/secret/plot.svg", 404, ""},
        {"/api/v1/tariffs/..%2Fsecret/plot.svg", 404, ""},
        {"/api/v1/tariffs/..%2F..%2Fetc%2Fpasswd/plot.svg", 404, ""},
        {"/api/v1/tariffs/not%20a%20name/plot.svg", 404, ""},
        {"/api/v1/tariffs/notes/plot.svg", 404, ""},
        {"/api/v1/tariffs/broken/plot.svg", 400, "unknown_field"},
        {"/api/v1/tariffs/hourly/plot.svg?until=0", 400, "until"},
        {"/api/v1/tariffs/hourly/plot.svg?until=745", 400, "until"},
        {"/api/v1/tariffs/hourly/plot.svg?until=2x", 400, "until"},
        {"/api/v1/tariffs/hourly/plot.svg?until=", 400, "until"},
        {"/api/v1/tariffs/hourly/plot.svg?entry=2024-02-30T08:00:00", 400, "entry"},
        {"/api/v1/tariffs/hourly/plot.svg?entry=2099-01-01T08:00:00", 400, "entry"},
        {"/api/v1/tariffs/hourly/plot.svg?entry=yesterday", 400, "entry"},
    };
    for (const auto& c : cases) {
        Reply r = call(port, "GET", c.path, "", auth);
        EXPECT_EQ(r.status, c.status) << c.path << " " << r.text;
        EXPECT_NE(r.body.value("reason", "").find(c.says), std::string::npos) << c.path << r.text;
    }
    // Both routes answer 200 with the token above, so the missing header is the only cause of
    // these refusals.
    EXPECT_EQ(call(port, "GET", "/api/v1/tariffs").status, 401);
    EXPECT_EQ(call(port, "GET", "/api/v1/tariffs/hourly/plot.svg").status, 401);
}

TEST_F(GatewayApi, ConfigRefusesATariffFolderThatIsNone) {
    const std::string head =
        "[store]\nurl = \"sqlite://" + dir.file("c.db") +
        "\"\n[[device]]\nname = \"lane-1\"\naddress = \"127.0.0.1\"\nport = 5000\n"
        "[http]\nlisten = \"127.0.0.1:8080\"\n";
    writeFile(dir.file("file.toml"), "mode = 1\n");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"tariffs = \"" + dir.file("absent") + "\"\n", ":9: tariffs in [http] must name a folder"},
        {"tariffs = \"" + dir.file("file.toml") + "\"\n",
         ":9: tariffs in [http] must name a folder"},
        {"tariffs = 3\n", ":9: tariffs in [http] must be a text"},
    };
    for (const auto& [line, says] : cases) {
        std::string output;
        EXPECT_EQ(qztdCheck(dir, head + line, output), 2) << line << output;
        EXPECT_NE(output.find(says), std::string::npos) << line << output;
    }
    std::string output;
    // The counterpart to the refusals: with the same text and an existing folder the check passes,
    // so the errors above come from the tariffs line alone.
    EXPECT_EQ(qztdCheck(dir, head + "tariffs = \"" + dir.path() + "\"\n", output), 0) << output;
}
