// The qztd program: check, run until SIGTERM, the JSON log and its status line.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "collector_support.h"

namespace {

using Clock = std::chrono::steady_clock;

// The exit code stays -1 when the program was killed at the deadline or died from a signal, so a
// test that expects 0 or 2 fails then.
struct ToolRun {
    int exit = -1;
    std::string out;
    std::string err;
};

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs the program to its end and returns what it left. The caller passes only the arguments, as
// the program's path is put in front here. Both output files are read after the exit, when their
// text is complete.
ToolRun qztd(const qzttest::TempDir& dir, const std::vector<std::string>& args) {
    std::vector<std::string> argv{QZTD_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    // spawnProcess opens its output files for appending. Without this removal the second run in
    // the same folder would still hold the first run's text, and the comparisons of the whole
    // output would fail.
    unlink(dir.file("out").c_str());
    unlink(dir.file("err").c_str());
    pid_t pid = qzttest::spawnProcess(argv, dir.file("out"), dir.file("err"));
    ToolRun r;
    auto deadline = Clock::now() + std::chrono::seconds(10);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        // The second waitpid collects the killed child. The result is returned with exit -1 and
        // both texts empty.
        if (Clock::now() > deadline) {
            kill(pid, SIGKILL);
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
    // What it found, part by part.
    EXPECT_EQ(ok.out, good + ": ok (store sqlite; devices: 1, HTTP API)\n");

    const std::string bad = dir.file("bad.toml");
    write(bad,
          "[store]\nurl = \"sqlite://r.db\"\n[[device]]\nname = \"lane-1\"\n"
          "address = \"127.0.0.1\"\nport = 0\n");
    ToolRun refused = qztd(dir, {"check", "--config", bad});
    EXPECT_EQ(refused.exit, 2);
    // The port is on the sixth line of the text above: [store], url, [[device]], name, address,
    // port.
    EXPECT_NE(refused.err.find(bad + ":6: \"port\" must be an integer from 1 to 65535"),
              std::string::npos)
        << refused.err;

    // A misspelt table would leave its part off: refused with its line.
    const std::string misspelt = dir.file("misspelt.toml");
    write(misspelt,
          "[store]\nurl = \"sqlite://r.db\"\n[[device]]\nname = \"lane-1\"\n"
          "address = \"127.0.0.1\"\nport = 5000\n[htp]\nlisten = \"127.0.0.1:8080\"\n");
    ToolRun htp = qztd(dir, {"check", "--config", misspelt});
    EXPECT_EQ(htp.exit, 2);
    EXPECT_EQ(htp.err, misspelt + ":7: unknown table [htp] (did you mean [http]?)\n");

    ToolRun missing = qztd(dir, {"check", "--config", dir.file("none.toml")});
    EXPECT_EQ(missing.exit, 2);
    EXPECT_EQ(missing.err,
              dir.file("none.toml") + ": cannot read the file: No such file or directory\n");
    EXPECT_EQ(qztd(dir, {"run"}).exit, 2);  // --config is required
    EXPECT_EQ(qztd(dir, {"frobnicate"}).exit, 2);
    ToolRun version = qztd(dir, {"--version"});
    EXPECT_EQ(version.exit, 0);
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test: 0 when the text begins with "qztd ", npos otherwise.
    EXPECT_EQ(version.out.rfind("qztd ", 0), 0u);
    ToolRun help = qztd(dir, {"help"});
    EXPECT_EQ(help.exit, 0);
    EXPECT_NE(help.out.find("check --config FILE"), std::string::npos);
}

// A file the service user cannot read: the reason, and the owner and mode
// the service needs.  As root the file is read as "nobody".
TEST(QztdCli, CheckSaysWhyItCannotReadTheFile) {
    qzttest::TempDir dir;
    // mkdtemp creates the folder with mode 0700. Another user must be able to pass through it, so
    // that the refusal comes from the mode of the file and not from the folder.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const std::string config = dir.file("locked.toml");
    write(config, "[store]\nurl = \"sqlite://r.db\"\n");
    ASSERT_EQ(chmod(config.c_str(), 0600), 0);
    std::vector<std::string> args = {"check", "--config", config};
    if (geteuid() == 0) {
        if (access("/usr/bin/setpriv", X_OK) != 0) {
            GTEST_SKIP() << "root without setpriv: every file is readable";
        }
        // These go in front of "check", so the full command becomes setpriv, its options, the qztd
        // path, then check --config FILE.
        args.insert(args.begin(),
                    {"--reuid=nobody", "--regid=nogroup", "--clear-groups", QZTD_PATH});
    }
    std::vector<std::string> argv = {geteuid() == 0 ? "/usr/bin/setpriv" : QZTD_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_t pid = qzttest::spawnProcess(argv, dir.file("out"), dir.file("err"));
    ASSERT_GT(pid, 0);
    // Signal 0 is never delivered, so this call only waits up to 10 seconds for the program to
    // exit and returns its exit code.
    int status = qzttest::stopProcess(pid, 0, std::chrono::seconds(10));
    EXPECT_EQ(status, 2);
    std::string err = slurp(dir.file("err"));
    EXPECT_NE(err.find(config + ": cannot read the file: Permission denied (owner "),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("mode 0600"), std::string::npos) << err;
    EXPECT_NE(err.find("the service needs owner root, group qztd, mode 0640"), std::string::npos)
        << err;
}

// --json-log: every line is one JSON object; state changes and the periodic
// status line are there; SIGTERM ends the run with 0.
TEST(QztdCli, RunLogsJsonAndStopsCleanlyOnSigterm) {
    qzttest::TempDir dir;
    // One controller with three passes, which is where the three stored records expected below
    // come from.
    qzttest::SimProcess sim({"--passes", "3"}, 1);
    ASSERT_TRUE(sim.ready());
    const std::string config = dir.file("q.toml");
    // The status line comes every second and lane-1 is polled every 100 ms, to keep the test
    // short. The port of lane-silent is not one of the simulator's, so that device should be
    // reported offline.
    write(config, "[store]\nurl = \"sqlite://" + dir.file("r.db") +
                      "\"\n[service]\nstatus_seconds = 1\n"
                      "[[device]]\nname = \"lane-1\"\naddress = \"127.0.0.1\"\nport = " +
                      std::to_string(sim.ports()[0]) +
                      "\npoll_ms = 100\n"
                      "[[device]]\nname = \"lane-silent\"\naddress = \"127.0.0.1\"\nport = " +
                      std::to_string(qzttest::freeLoopbackPort()) + "\n");
    pid_t pid = qzttest::spawnProcess({QZTD_PATH, "run", "--config", config, "--json-log"},
                                      dir.file("out"), dir.file("log"));
    // Per "event" (and device) the last line of the log.
    auto lastLines = [&] {
        // Each call reads the whole log again while the program may be writing it. A half-written
        // last line then lands under "unparsed/", which the waiting loop ignores; only the reading
        // after the exit must be free of such lines.
        std::istringstream lines(slurp(dir.file("log")));
        std::map<std::string, nlohmann::json> last;
        for (std::string line; std::getline(lines, line);) {
            // With exceptions turned off, a bad line gives a discarded value instead of ending the
            // test with a throw.
            nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
            // A key joins event and device, as in "offline/lane-silent". An event without a
            // device, such as the status line, ends in a bare slash: "status/". Later lines
            // replace earlier ones.
            last[j.is_discarded() ? "unparsed/"
                                  : j.value("event", "") + "/" + j.value("device", "")] =
                j.is_discarded() ? nlohmann::json(line) : j;
        }
        return last;
    };
    // Until a status line that has seen all three records and the silent lane.
    auto deadline = Clock::now() + std::chrono::seconds(15);
    for (;;) {
        auto last = lastLines();
        const nlohmann::json status = last.count("status/") ? last["status/"] : nlohmann::json();
        // The deadline leaves the loop without failing, and the checks below then show what is
        // missing. Before the first status line the value is null, for which contains() is false,
        // so the device list is not indexed too early.
        if (Clock::now() >= deadline ||
            (last.count("offline/lane-silent") && status.contains("devices") &&
             status["devices"].size() == 2 && status["devices"][0].value("stored", 0) == 3)) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Stopping comes before the last reading, so that the log is complete and holds the stop
    // event.
    EXPECT_EQ(qzttest::stopProcess(pid, SIGTERM, std::chrono::seconds(10)), 0);

    std::map<std::string, nlohmann::json> last = lastLines();
    ASSERT_FALSE(last.count("unparsed/")) << last["unparsed/"];
    EXPECT_TRUE(last.count("online/lane-1"));
    ASSERT_TRUE(last.count("offline/lane-silent"));
    ASSERT_TRUE(last.count("status/"));
    const nlohmann::json& devices = last["status/"]["devices"];
    // This must be an ASSERT, because the lines below index both entries.
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0]["stored"], 3);
    EXPECT_EQ(devices[0]["backlog"], 0);
    EXPECT_EQ(devices[1]["state"], "offline");
    EXPECT_TRUE(last.count("stop/"));
}

}  // namespace
