// The qztd program: check, run until SIGTERM, the JSON log and its status line.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "collector_support.h"

namespace {

using Clock = std::chrono::steady_clock;

// Result of one finished run. `exit` stays -1 when the program had to be killed or ended by a
// signal, which no expected exit code matches.
struct ToolRun {
    int exit = -1;
    std::string out;
    std::string err;
};

// Gives an empty string when the file cannot be opened, so a log that does not exist yet can be
// polled.
std::string slurp(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs the program to its end and collects its exit code and both outputs. Not suited to a `run`
// that keeps going: after 10 seconds the process is killed and the result has -1 and empty texts.
ToolRun qztd(const qzttest::TempDir& dir, const std::vector<std::string>& args) {
    std::vector<std::string> argv{QZTD_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    // Earlier runs in the same directory used the same names; removing the files keeps old output
    // from being taken for new.
    unlink(dir.file("out").c_str());
    unlink(dir.file("err").c_str());
    pid_t pid = qzttest::spawnProcess(argv, dir.file("out"), dir.file("err"));
    ToolRun r;
    auto deadline = Clock::now() + std::chrono::seconds(10);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
            kill(pid, SIGKILL);
            // Waits once more after the kill so that the child is reaped and does not remain as a
            // zombie.
            waitpid(pid, &status, 0);
            return r;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = slurp(dir.file("out"));
    r.err = slurp(dir.file("err"));
    return r;
}

void write(const std::string& path, const std::string& text) {
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the program is started.
    std::ofstream(path) << text;
}

TEST(QztdCli, CheckNamesTheLineAndTheReason) {
    qzttest::TempDir dir;
    const std::string good = dir.file("good.toml");
    write(good, "[store]\nurl = \"sqlite://" + dir.file("r.db") +
                    "\"\n[[device]]\nname = \"lane-1\"\naddress = \"127.0.0.1\"\nport = 5000\n"
                    "[http]\nlisten = \"127.0.0.1:8080\"\n");
    ToolRun ok = qztd(dir, {"check", "--config", good});
    EXPECT_EQ(ok.exit, 0) << ok.err;

    const std::string bad = dir.file("bad.toml");
    write(bad,
          "[store]\nurl = \"sqlite://r.db\"\n[[device]]\nname = \"lane-1\"\n"
          "address = \"127.0.0.1\"\nport = 0\n");
    ToolRun refused = qztd(dir, {"check", "--config", bad});
    EXPECT_EQ(refused.exit, 2);
    EXPECT_NE(refused.err.find(bad + ":6: \"port\" must be an integer from 1 to 65535"),
              std::string::npos)
        << refused.err;

    ToolRun missing = qztd(dir, {"check", "--config", dir.file("none.toml")});
    // A config file that is absent gives the same exit code as one that is refused.
    EXPECT_EQ(missing.exit, 2);
    EXPECT_EQ(qztd(dir, {"run"}).exit, 2);  // --config is required
    EXPECT_EQ(qztd(dir, {"frobnicate"}).exit, 2);
    ToolRun version = qztd(dir, {"--version"});
    EXPECT_EQ(version.exit, 0);
    // Searching backwards from position 0 can match only at the start, so this tests a prefix.
    EXPECT_EQ(version.out.rfind("qztd ", 0), 0u);
    ToolRun help = qztd(dir, {"help"});
    EXPECT_EQ(help.exit, 0);
    EXPECT_NE(help.out.find("check --config FILE"), std::string::npos);
}

// --json-log: every line is one JSON object; state changes and the periodic
// status line are there; SIGTERM ends the run with 0.
TEST(QztdCli, RunLogsJsonAndStopsCleanlyOnSigterm) {
    qzttest::TempDir dir;
    qzttest::SimProcess sim({"--passes", "3"}, 1);
    ASSERT_TRUE(sim.ready());
    const std::string config = dir.file("q.toml");
    // The first device is the simulator; the second points to a free port, to be reported as
    // offline. A status line every second keeps the wait below short.
    write(config, "[store]\nurl = \"sqlite://" + dir.file("r.db") +
                      "\"\n[service]\nstatus_seconds = 1\n"
                      "[[device]]\nname = \"lane-1\"\naddress = \"127.0.0.1\"\nport = " +
                      std::to_string(sim.ports()[0]) +
                      "\npoll_ms = 100\n"
                      "[[device]]\nname = \"lane-silent\"\naddress = \"127.0.0.1\"\nport = " +
                      std::to_string(qzttest::freeLoopbackPort()) + "\n");
    pid_t pid = qzttest::spawnProcess({QZTD_PATH, "run", "--config", config, "--json-log"},
                                      dir.file("out"), dir.file("log"));
    auto deadline = Clock::now() + std::chrono::seconds(10);
    // Waits for the first status line rather than a fixed time. On a timeout the test goes on, and
    // the checks on the log report what is absent.
    while (slurp(dir.file("log")).find("\"status\"") == std::string::npos &&
           Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(qzttest::stopProcess(pid, SIGTERM, std::chrono::seconds(10)), 0);

    std::istringstream lines(slurp(dir.file("log")));
    std::map<std::string, nlohmann::json> last;  // per "event" the last line
    for (std::string line; std::getline(lines, line);) {
        // With exceptions turned off, a broken line comes back as discarded, and the test can
        // print it.
        nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << line;
        // Absent fields count as empty, so a line without a device gets a key such as "status/".
        // Later lines replace earlier ones, which leaves the newest state per key.
        last[j.value("event", "") + "/" + j.value("device", "")] = j;
    }
    EXPECT_TRUE(last.count("online/lane-1"));
    ASSERT_TRUE(last.count("offline/lane-silent"));
    ASSERT_TRUE(last.count("status/"));
    const nlohmann::json& devices = last["status/"]["devices"];
    ASSERT_EQ(devices.size(), 2u);
    // The simulator was started with three passes, and all of them must be stored with none
    // waiting. The entries follow the order of the config.
    EXPECT_EQ(devices[0]["stored"], 3);
    EXPECT_EQ(devices[0]["backlog"], 0);
    EXPECT_EQ(devices[1]["state"], "offline");
    EXPECT_TRUE(last.count("stop/"));
}

}  // namespace
