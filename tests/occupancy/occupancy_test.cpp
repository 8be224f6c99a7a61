// Zones end to end: qztd against qztsim controllers (with faults) and LED
// boards, SQLite and PostgreSQL, killed at random moments.  The count must
// equal entries minus exits of the simulator's journal, and the boards must
// show capacity minus that count.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <iostream>
#include <random>
#include <thread>

#include "collector_support.h"
#include "harness.h"
#include "occupancy_support.h"

namespace {

using namespace std::chrono_literals;
using gwtest::waitUntil;

// Answers dropped (deletion confirmations among them), delayed and split,
// and frames lost on their way in.
const std::vector<std::string> kFaults{"--drop",         "0.05", "--split", "0.2",
                                       "--drop-request", "0.03", "--delay", "30"};

// Offset 4 is the same byte that journalCount reads from the journal, so both sides of the
// comparison judge a pass by the same value.
const char kLayout[] = R"([[layout.field]]
name = "event"
offset = 4
type = "byte"
labels = { 1 = "entry", 2 = "exit", 3 = "refused" }
)";

// Listening on port 0 lets the system pick a free port, which the tests ask for with httpPort().
// The layout is part of it because each lane below names "event" as its direction_field.
std::string storeSection(const std::string& url) {
    return "[store]\nurl = \"" + url + "\"\n[http]\nlisten = \"127.0.0.1:0\"\n" + kLayout;
}

std::string boardSection(const std::string& name, int port, int station) {
    return "[[board]]\nname = \"" + name +
           "\"\naddress = \"127.0.0.1\"\nport = " + std::to_string(port) +
           "\nstation = " + std::to_string(station) + "\n";
}

// `extra` comes last and opens no table of its own, so its lines are still keys of this
// [[device]].
std::string laneSection(const std::string& name, int port, const std::string& extra = "") {
    return "[[device]]\nname = \"" + name +
           "\"\naddress = \"127.0.0.1\"\nport = " + std::to_string(port) +
           "\npoll_ms = 100\nzone = \"north\"\ndirection = \"field\"\n"
           "direction_field = \"event\"\n" +
           extra;
}

// The zone names the board "north-sign", so a config built with this also needs a boardSection of
// that name or has to cut the `boards` line off.
std::string zoneSection(int capacity, const std::string& extra = "") {
    return "[[zone]]\nname = \"north\"\ncapacity = " + std::to_string(capacity) +
           "\nboards = [\"north-sign\"]\n" + extra;
}

// True once no controller holds a record any more. That says nothing about the count itself, so
// the tests wait for both together.
bool drained(const std::vector<int>& ports) {
    for (int p : ports) {
        if (qzttest::recordCount(p) != 0) {
            return false;
        }
    }
    return true;
}

// Runs in two phases. First qztd is killed ten times while two controllers produce passes; then
// the simulator restarts from its saved state without new passes, and one last qztd works off what
// is left. The journal is the reference: a record counted twice after a kill, or lost by one,
// leaves the count different from entries minus exits.
TEST(Occupancy, CountStaysExactThroughRandomKillsAndTheBoardsShowIt) {
    gwtest::TempDir dir;
    const std::string journal = dir.file("journal");
    const std::string state = dir.file("state");
    std::vector<std::string> traffic{"--passes", "25",      "--pass-rate", "3",      "--journal",
                                     journal,    "--state", state,         "--seed", "28"};
    traffic.insert(traffic.end(), kFaults.begin(), kFaults.end());
    // Held by pointer because the second phase replaces this simulator with another one on the
    // same ports.
    auto sim = std::make_unique<qzttest::SimProcess>(traffic, 2);
    ASSERT_TRUE(sim->ready());
    const std::vector<int> ports = sim->ports();
    occtest::BoardSim boards(dir, {1, 2});
    const int capacity = 500;
    // "north-sign" belongs to the zone and shows its free spaces, while "gate-board" belongs to
    // lane-0 alone. lane-1 has no board of its own.
    const std::string config = storeSection("sqlite://" + dir.file("records.db")) +
                               zoneSection(capacity) +
                               boardSection("north-sign", boards.port(0), 1) +
                               boardSection("gate-board", boards.port(1), 2) +
                               laneSection("lane-0", ports[0], "board = \"gate-board\"\n") +
                               laneSection("lane-1", ports[1]);
    const std::string path = dir.file("qztd.toml");
    gwtest::writeFile(path, config);

    // The fixed seed repeats the same series of lifetimes from run to run; what qztd is doing at
    // each kill still varies.
    std::mt19937 random(28);
    std::uniform_int_distribution<int> lifetimeMs(100, 900);
    const int kKills = 10;
    // Each round starts a new process on the same config and database, so it has to carry on from
    // whatever the previous kill left there.
    for (int i = 0; i < kKills; ++i) {
        gwtest::Child qztd;
        qztd.start({QZTD_PATH, "run", "--config", path}, dir.file("qztd.out"),
                   dir.file("qztd.err"));
        std::this_thread::sleep_for(std::chrono::milliseconds(lifetimeMs(random)));
        // Checked right before the kill: a qztd that gave up by itself must fail the test and not
        // pass for a killed one.
        ASSERT_TRUE(qztd.running()) << gwtest::readFile(dir.file("qztd.err"));
        qztd.kill9();
    }

    // Without a single stored record the kills would have interrupted nothing, and the exact count
    // at the end would prove little.
    size_t stored = 0;
    for (const auto& [device, payloads] : qzttest::readSqliteStore(dir.file("records.db"))) {
        stored += payloads.size();
    }
    EXPECT_GT(stored, 0u) << "the kills left qztd no time to work";

    // The passes stop (the controllers keep their queues); a last qztd drains them.
    ASSERT_TRUE(sim->stop());
    // The saved state brings the undelivered records back, and the old ports are used again
    // because the config names them. The faults stay on for the draining too.
    std::vector<std::string> restored{"--journal", journal, "--state", state};
    restored.insert(restored.end(), kFaults.begin(), kFaults.end());
    sim = std::make_unique<qzttest::SimProcess>(restored, 2, ports);
    ASSERT_TRUE(sim->ready());
    gwtest::Qztd qztd(dir, config, "last");
    // No new passes are made from here on, so the sum is fixed and can be read once before the
    // wait.
    const long want = occtest::journalCount(journal, {ports[0], ports[1]});
    // Both conditions are needed: the count may touch `want` on its way while records are still
    // queued, and empty queues don't show that the total is right. The long limit allows for
    // retries after dropped and delayed answers.
    EXPECT_TRUE(waitUntil(
        [&] { return drained(ports) && occtest::occupied(qztd.httpPort(), "north") == want; }, 60s))
        << "count " << occtest::occupied(qztd.httpPort(), "north") << ", journal " << want;
    // If the state file can't be read at that moment, the lookup creates a default entry with free
    // = -1, which doesn't match, and the wait goes on.
    EXPECT_TRUE(
        waitUntil([&] { return boards.shown()[boards.port(0)].free == capacity - want; }, 10s))
        << "the board shows " << boards.shown()[boards.port(0)].free;
    // The lane's own board greets its passes with the free spaces.
    EXPECT_NE(boards.shown()[boards.port(1)].text.find(" free"), std::string::npos)
        << boards.shown()[boards.port(1)].text;

    long records = 0;
    for (const auto& [device, payloads] : qzttest::readSqliteStore(dir.file("records.db"))) {
        records += static_cast<long>(payloads.size());
    }
    // `net` is entries minus exits and `passes` is their sum, so half of passes + net is the
    // entries and half of passes - net the exits. With 30 and 20 they are 10 and 50, which gives
    // back 30 and 20.
    const long net = occtest::journalCount(journal, {ports[0], ports[1]});
    const long passes = occtest::journalPasses(journal, {ports[0], ports[1]});
    std::cout << "crash run: " << kKills << " kills, " << records << " records stored, "
              << (passes + net) / 2 << " entries, " << (passes - net) / 2 << " exits, count "
              << occtest::occupied(qztd.httpPort(), "north") << ", board free "
              << boards.shown()[boards.port(0)].free << " of " << capacity << "\n";
    EXPECT_EQ(qztd.stop(), 0);
}

// A board silent while the zone fills gets FULL once it answers again; a
// correction then sets the count, and later passes count from it.
TEST(Occupancy, SilentBoardCatchesUpAndACorrectionSetsTheCount) {
    gwtest::TempDir dir;
    const std::string journal = dir.file("journal");
    // 12 generated passes: 8 entries and 4 exits.
    auto sim = std::make_unique<qzttest::SimProcess>(
        std::vector<std::string>{"--passes", "12", "--journal", journal}, 1);
    ASSERT_TRUE(sim->ready());
    occtest::BoardSim boards(dir, {1});
    const int later = qzttest::freeLoopbackPort();  // a lane whose controller comes later
    // Suspended before qztd starts, so the board can't have received any earlier count when it
    // wakes up.
    boards.suspend();
    // The capacity of 4 equals the final count of 8 - 4, so the zone ends exactly full and the
    // board must show the configured full_text. lane-9 points to a port where no controller
    // listens yet.
    gwtest::Qztd qztd(dir, storeSection("sqlite://" + dir.file("records.db")) +
                               zoneSection(4, "full_text = \"NO SPACE\"\n") +
                               boardSection("north-sign", boards.port(0), 1) +
                               laneSection("lane-0", sim->ports()[0]) +
                               laneSection("lane-9", later));
    // The count passes 4 on its way (1 2 1 2 3 2 3 4 3 4 5 4): wait for the end.
    ASSERT_TRUE(waitUntil(
        [&] { return drained(sim->ports()) && occtest::occupied(qztd.httpPort(), "north") == 4; },
        20s));
    std::this_thread::sleep_for(2s);  // the board misses a few tries
    boards.resume();
    // Nothing passes after the board is back, so the full state has to come from qztd trying again
    // and not from a new change.
    EXPECT_TRUE(waitUntil(
        [&] {
            auto b = boards.shown()[boards.port(0)];
            return b.free == 0 && b.text == "NO SPACE";
        },
        10s))
        << boards.shown()[boards.port(0)].text;

    // Refused corrections change nothing.
    const struct {
        const char* body;
        int status;
    } refused[] = {
        {R"({"occupied": -1, "reason": "x"})", 400},
        {R"({"occupied": 100001, "reason": "x"})", 400},
        {R"({"occupied": 2.5, "reason": "x"})", 400},
        {R"({"occupied": "2", "reason": "x"})", 400},
        {R"({"occupied": 2})", 400},
        {R"({"occupied": 2, "reason": ""})", 400},
        {R"({"occupied": 2, "reason": 7})", 400},
        {R"({"occupied": 2, "reason": "a\u0007b"})", 400},
        {"not json", 400},
    };
    nlohmann::json answer;
    // The zone exists in each of these requests, so the 400 comes from the body alone.
    for (const auto& r : refused) {
        EXPECT_EQ(occtest::correct(qztd.httpPort(), "north", r.body, answer), r.status) << r.body;
    }
    // A reason of 201 letters in a body that is otherwise valid, so it is the length that gets
    // refused.
    EXPECT_EQ(
        occtest::correct(qztd.httpPort(), "north",
                         R"({"occupied": 1, "reason": ")" + std::string(201, 'a') + "\"}", answer),
        400);
    // The body is valid here and the zone is the unknown part, which gives 404 and not 400.
    EXPECT_EQ(
        occtest::correct(qztd.httpPort(), "south", R"({"occupied": 1, "reason": "x"})", answer),
        404);
    // Still 4 from the passes: a refused request that had written its value would show up here.
    EXPECT_EQ(occtest::occupied(qztd.httpPort(), "north"), 4);

    ASSERT_EQ(occtest::correct(qztd.httpPort(), "north",
                               R"({"occupied": 1, "reason": "counted the deck by hand"})", answer),
              200);
    // The answer already holds the new state: 1 occupied of 4 leaves 3 free.
    EXPECT_EQ(answer["occupied"], 1);
    EXPECT_EQ(answer["free"], 3);
    EXPECT_NE(qztd.log().find("occupancy corrected to 1 (was 4): counted the deck by hand"),
              std::string::npos);
    // The correction has to reach the board without any pass, and the full text has to give way to
    // the number of free spaces.
    EXPECT_TRUE(waitUntil(
        [&] {
            auto b = boards.shown()[boards.port(0)];
            return b.free == 3 && b.text == "3 free";
        },
        5s))
        << boards.shown()[boards.port(0)].text;

    // Three passes after it (entry, entry, exit) count from the correction.
    qzttest::SimProcess next({"--passes", "3"}, 1, {later});
    ASSERT_TRUE(next.ready());
    EXPECT_TRUE(waitUntil(
        [&] { return drained(next.ports()) && occtest::occupied(qztd.httpPort(), "north") == 2; },
        30s))
        << occtest::occupied(qztd.httpPort(), "north");
    EXPECT_EQ(qztd.stop(), 0);
}

size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    // Going on from at + 1 would count overlapping matches too, which can't occur with the "free
    // spaces:" searched for here.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// A busy lane changes the count about ten times a second; its zone's board
// gets the count at most once a second (and the last one in the end).
TEST(Occupancy, BoardGetsTheCountAtMostOncePerSecond) {
    gwtest::TempDir dir;
    auto sim = std::make_unique<qzttest::SimProcess>(
        std::vector<std::string>{"--passes", "0", "--pass-rate", "10"}, 1);
    ASSERT_TRUE(sim->ready());
    occtest::BoardSim boards(dir, {1});
    gwtest::Qztd qztd(dir, storeSection("sqlite://" + dir.file("records.db")) + zoneSection(900) +
                               boardSection("north-sign", boards.port(0), 1) +
                               laneSection("lane-0", sim->ports()[0]));
    // Waits for the first counted pass, so that the time qztd needs to start is not part of the
    // measurement.
    ASSERT_TRUE(waitUntil([&] { return occtest::occupied(qztd.httpPort(), "north") > 0; }, 10s));
    // Only the difference between two readings of the trace counts. At one update a second, 4 s
    // give about 4; the bounds of 2 and 6 leave room for timing, while one update per pass would
    // give about 40.
    const size_t before = occurrences(boards.trace(), "free spaces:");
    std::this_thread::sleep_for(4s);
    const size_t sent = occurrences(boards.trace(), "free spaces:") - before;
    EXPECT_GE(sent, 2u);
    EXPECT_LE(sent, 6u) << "the board got the count " << sent << " times in 4 s";
    // A record read before the stop may still be committed: compare with the count now.
    ASSERT_TRUE(sim->stop());
    // Board and count are both read again on each try, since a late commit may still move the
    // count after the simulator has stopped.
    EXPECT_TRUE(waitUntil(
        [&] {
            return boards.shown()[boards.port(0)].free ==
                   900 - occtest::occupied(qztd.httpPort(), "north");
        },
        5s));
    EXPECT_EQ(qztd.stop(), 0);
}

// Two collectors on one PostgreSQL server, each with its own lane of the
// same zone, one of them killed and restarted: one exact count.
TEST(Occupancy, TwoCollectorsOnPostgresShareOneZoneExactly) {
    // Two qztd processes write to the same zone row through one database. One is killed and
    // started again while the other keeps counting, and in the end both must report the journal's
    // number.
    qzttest::PgServer pg;
    ASSERT_TRUE(pg.running()) << pg.error();
    gwtest::TempDir dir;
    const std::string journal = dir.file("journal");
    const std::string state = dir.file("state");
    std::vector<std::string> traffic{"--passes", "15",      "--pass-rate", "3",      "--journal",
                                     journal,    "--state", state,         "--seed", "5"};
    // Split answers only: the faults' cost in time is the crash run's part.
    traffic.insert(traffic.end(), {"--split", "0.2"});
    auto sim = std::make_unique<qzttest::SimProcess>(traffic, 2);
    ASSERT_TRUE(sim->ready());
    const std::vector<int> ports = sim->ports();
    // Both boards have station 1 but a port each, so each collector drives one of its own.
    occtest::BoardSim boards(dir, {1, 1});
    // The configs share the store, the zone and the name of the board. They differ in the lane,
    // its controller and the port behind "north-sign".
    auto configOf = [&](int lane) {
        return storeSection(pg.url()) + zoneSection(300) +
               boardSection("north-sign", boards.port(static_cast<size_t>(lane)), 1) +
               laneSection("lane-" + std::to_string(lane), ports[static_cast<size_t>(lane)]);
    };
    gwtest::Qztd a(dir, configOf(0), "a");
    gwtest::Qztd b(dir, configOf(1), "b");
    // Gives both collectors time to count before the kill. During the next half second only b is
    // working, and the passes of lane-0 wait in their controller until a is back.
    std::this_thread::sleep_for(1500ms);
    a.kill9();
    std::this_thread::sleep_for(500ms);
    a.start();
    std::this_thread::sleep_for(1500ms);

    ASSERT_TRUE(sim->stop());
    std::vector<std::string> restored{"--journal", journal, "--state", state, "--split", "0.2"};
    sim = std::make_unique<qzttest::SimProcess>(restored, 2, ports);
    ASSERT_TRUE(sim->ready());
    // The sum covers both controllers, because the zone's count is shared while each collector
    // sees only its own lane.
    const long want = occtest::journalCount(journal, {ports[0], ports[1]});
    // Both are asked: each has to report the whole count, including the part the other one wrote.
    EXPECT_TRUE(waitUntil(
        [&] {
            return drained(ports) && occtest::occupied(a.httpPort(), "north") == want &&
                   occtest::occupied(b.httpPort(), "north") == want;
        },
        60s))
        << "a " << occtest::occupied(a.httpPort(), "north") << ", b "
        << occtest::occupied(b.httpPort(), "north") << ", journal " << want;
    // Each collector's board follows the shared count, changed by the other too.
    EXPECT_TRUE(waitUntil(
        [&] {
            // One snapshot serves both comparisons, so the two boards are judged by the same state
            // of the file.
            auto shown = boards.shown();
            return shown[boards.port(0)].free == 300 - want &&
                   shown[boards.port(1)].free == 300 - want;
        },
        10s));
    EXPECT_EQ(a.stop(), 0);
    EXPECT_EQ(b.stop(), 0);
}

// A correction needs the role operator and leaves its row in the audit
// trail, with who made it and the count it replaced.
TEST(Occupancy, CorrectionNeedsAnOperatorAndIsAudited) {
    // The same request goes out with the same token under both roles, so the role is the only
    // thing that can change the result.
    const std::string token = "occupancy-test-token-0123";
    for (const std::string role : {"viewer", "operator"}) {
        // A new directory for each role gives a new database, so the count starts at 0 and the
        // audit trail holds nothing from the other round.
        gwtest::TempDir dir;
        // The zone text is cut before its `boards` line because this config has no [[board]] for
        // it to name. The lane points to a port without a controller, so no pass can disturb the
        // expected "before" of 0.
        gwtest::Qztd qztd(dir, "[store]\nurl = \"sqlite://" + dir.file("records.db") +
                                   "\"\n[http]\nlisten = \"127.0.0.1:0\"\ntoken = \"" + token +
                                   "\"\ntoken_role = \"" + role + "\"\n" + kLayout +
                                   zoneSection(10).substr(0, zoneSection(10).find("boards")) +
                                   laneSection("lane-0", qzttest::freeLoopbackPort()));
        nlohmann::json answer;
        const int status =
            occtest::correct(qztd.httpPort(), "north",
                             R"({"occupied": 3, "reason": "counted by hand"})", answer, token);
        nlohmann::json trail;
        if (role == "viewer") {
            EXPECT_EQ(status, 403) << answer;
            // The viewer may still read, and the count of 0 shows that the refused correction
            // wrote nothing.
            EXPECT_EQ(occtest::getJson(qztd.httpPort(), "/api/v1/zones", token, trail), 200);
            EXPECT_EQ(trail["zones"][0]["occupied"], 0);
            continue;
        }
        ASSERT_EQ(status, 200) << answer;
        ASSERT_EQ(
            occtest::getJson(qztd.httpPort(), "/api/v1/audit?action=zone.occupancy", token, trail),
            200)
            << trail;
        ASSERT_EQ(trail["entries"].size(), 1u) << trail;
        // The row has to tell the whole story by itself: the zone, who acted, the new count, the
        // count it replaced and the reason as it was sent.
        const nlohmann::json& row = trail["entries"][0];
        EXPECT_EQ(row["target"], "north");
        EXPECT_EQ(row["actor"], "service");
        EXPECT_EQ(row["result"], "ok");
        EXPECT_EQ(row["parameters"]["occupied"], 3);
        EXPECT_EQ(row["parameters"]["before"], 0);
        EXPECT_EQ(row["parameters"]["reason"], "counted by hand");
        EXPECT_EQ(qztd.stop(), 0);
    }
}

// Makes the last reset look like it happened on `day`, for each zone in the database. The ASSERT
// macros need a function returning void and leave only this one, so after a failure here the
// calling test runs on, already marked as failed.
void setResetDay(const std::string& db, const std::string& day) {
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
    // Waits up to 2 s for a lock on the database instead of failing at once.
    sqlite3_busy_timeout(h, 2000);
    ASSERT_EQ(sqlite3_exec(h, ("UPDATE zones SET reset_day = '" + day + "'").c_str(), nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(h);
}

// The daily reset: not at a zone's first start, once when its day's reset
// is due (here: the last one was long ago), and not again that day.
TEST(Occupancy, DailyResetHappensOncePerDay) {
    gwtest::TempDir dir;
    auto sim = std::make_unique<qzttest::SimProcess>(std::vector<std::string>{"--passes", "6"}, 1);
    ASSERT_TRUE(sim->ready());
    // With reset_at at midnight, the reset time of the current day has already come whenever the
    // test runs. reset_to is 7, which differs from the 2 the passes give, so a reset is visible in
    // the count.
    const std::string config =
        storeSection("sqlite://" + dir.file("records.db")) +
        "[service]\ntimezone = \"Europe/Berlin\"\n"
        "[[zone]]\nname = \"north\"\ncapacity = 50\nreset_at = \"00:00\"\nreset_to = 7\n" +
        laneSection("lane-0", sim->ports()[0]);
    gwtest::Qztd qztd(dir, config);
    // 6 passes: 4 entries, 2 exits, and no reset at the first start.
    ASSERT_TRUE(waitUntil(
        [&] { return drained(sim->ports()) && occtest::occupied(qztd.httpPort(), "north") == 2; },
        20s));
    // A reset wrongly done at the first start gets time to show before the count is read again.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(occtest::occupied(qztd.httpPort(), "north"), 2);
    ASSERT_EQ(qztd.stop(), 0);

    // Changed while qztd is stopped, so the next start reads the old day from the database.
    setResetDay(dir.file("records.db"), "2000-01-01");
    qztd.start();
    // No pass is left to count, so only the reset can take the count from 2 to 7.
    EXPECT_TRUE(waitUntil([&] { return occtest::occupied(qztd.httpPort(), "north") == 7; }, 5s));
    EXPECT_NE(qztd.log().find("zone north: daily reset to 7 (was 2)"), std::string::npos);
    nlohmann::json trail;
    ASSERT_EQ(occtest::getJson(qztd.httpPort(), "/api/v1/audit?action=zone.reset", "", trail), 200)
        << trail;
    // Exactly one entry, so the first start left none and the second start did the reset once. Its
    // actor is the service, since nobody asked for it.
    ASSERT_EQ(trail["entries"].size(), 1u) << trail;
    EXPECT_EQ(trail["entries"][0]["actor"], "service");
    EXPECT_EQ(trail["entries"][0]["parameters"]["before"], 2);
    ASSERT_EQ(qztd.stop(), 0);
    qztd.start();
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(occtest::occupied(qztd.httpPort(), "north"), 7);
    EXPECT_EQ(qztd.stop(), 0);
}

// Each change reaches the event stream, a retained MQTT message and /metrics,
// all with the shape of GET /api/v1/zones.
TEST(Occupancy, ChangesReachTheStreamMqttAndMetrics) {
    gwtest::TempDir dir;
    gwtest::Broker broker(dir);
    broker.start();
    // The controller starts only after the stream is open, so the reader is connected before the
    // first change happens.
    const int later = qzttest::freeLoopbackPort();
    gwtest::Qztd qztd(dir, storeSection("sqlite://" + dir.file("records.db")) +
                               "[mqtt]\nurl = \"mqtt://127.0.0.1:" + std::to_string(broker.port()) +
                               "\"\nsite = \"p1\"\n[[zone]]\nname = \"north\"\ncapacity = 10\n" +
                               laneSection("lane-0", later));
    std::string stream;
    std::mutex streamMutex;
    std::atomic<bool> done{false};
    // Get() blocks for as long as the stream lasts, so it needs a thread of its own. The callback
    // ends it by returning false, but it runs only when data arrives.
    std::thread reader([&] {
        httplib::Client client("127.0.0.1", qztd.httpPort());
        client.set_read_timeout(20, 0);
        client.Get("/api/v1/records/stream", [&](const char* data, size_t size) {
            // The reader appends while the test searches the same string, so both take the lock.
            std::lock_guard<std::mutex> lock(streamMutex);
            stream.append(data, size);
            return !done.load();
        });
    });
    // Time for the reader to connect; a change made before that could be missing from its stream.
    std::this_thread::sleep_for(500ms);
    qzttest::SimProcess sim({"--passes", "3"}, 1, {later});  // entry, entry, exit
    ASSERT_TRUE(sim.ready());
    ASSERT_TRUE(waitUntil(
        [&] { return drained(sim.ports()) && occtest::occupied(qztd.httpPort(), "north") == 1; },
        20s));

    // Taken once the count has settled at 1, so it is the final state that the stream and the MQTT
    // message must match. With a capacity of 10 it has 9 free.
    nlohmann::json want = occtest::zones(qztd.httpPort())["zones"][0];
    EXPECT_EQ(want["free"], 9);
    EXPECT_TRUE(waitUntil(
        [&] {
            std::lock_guard<std::mutex> lock(streamMutex);
            // Compared as text. nlohmann::json writes the keys of an object in sorted order, so
            // the event must have the same fields and the same compact form as dump() gives here.
            return stream.find("event: zone\ndata: " + want.dump() + "\n") != std::string::npos;
        },
        5s))
        << stream;
    // This client subscribes after the changes have happened, so it can only learn the state from
    // the message the broker retained.
    gwtest::MqttClient client(broker.port(), "qzt/p1/zones/#");
    EXPECT_TRUE(waitUntil(
        [&] {
            auto m = client.on("qzt/p1/zones/north");
            return !m.empty() && m.back().retained && m.back().payload == want.dump();
        },
        5s));

    httplib::Client http("127.0.0.1", qztd.httpPort());
    auto metrics = http.Get("/metrics");
    ASSERT_TRUE(metrics);
    EXPECT_NE(metrics->body.find("qztd_zone_occupied{zone=\"north\"} 1\n"), std::string::npos);
    EXPECT_NE(metrics->body.find("qztd_zone_free{zone=\"north\"} 9\n"), std::string::npos);
    // The order matters: with `done` set, the callback ends the request at the next data, and
    // stopping qztd ends a stream that has gone quiet. Joining before the stop could leave the
    // test waiting for the read timeout.
    done = true;
    EXPECT_EQ(qztd.stop(), 0);
    reader.join();
}

}  // namespace
