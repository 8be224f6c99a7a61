// qztctl's command line as a user meets it: options, messages of refused
// arguments, the device from the environment, batch, watch and the fee
// checks, against a simulator started per test on free loopback ports.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <qztsdk/version.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"

namespace {

using Clock = std::chrono::steady_clock;

using ToolResult = qzt_test::ProgramRun;
using qzt_test::runProgram;

// The search goes on one character after each hit, so overlapping hits count too: "aa" is found
// twice in "aaa".
int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// The program path is put in front of a copy of the arguments, so the caller's list stays as it
// was and can still be used in a failure message.
ToolResult ctl(std::vector<std::string> args, const std::string& input = "",
               const std::vector<std::string>& env = {}) {
    args.insert(args.begin(), QZTCTL_PATH);
    return runProgram(args, input, env);
}

// One simulated controller on a free port, its frames traced to a file.
class Sim {
public:
    // Starts the simulator as a child with its stdout on a pipe and its stderr in the trace file,
    // then waits up to 5 s for "ready" and takes the address from what was printed. If this fails
    // no exception is thrown: the address just stays empty, which some tests check first.
    explicit Sim(std::vector<std::string> options = {}) {
        char name[] = "/tmp/qztctl-cli-trace.XXXXXX";
        // mkstemp creates the file and replaces the X's in name. Only the name is needed here, so
        // the descriptor is closed at once; the child opens the file again by that name.
        close(mkstemp(name));
        m_trace = name;
        int out[2];
        if (pipe(out) != 0) {
            return;
        }
        m_pid = fork();
        if (m_pid == 0) {
            dup2(out[1], 1);
            int fd = open(m_trace.c_str(), O_WRONLY | O_TRUNC);
            dup2(fd, 2);
            std::vector<std::string> argv = {QZTSIM_PATH,  "--controller", "0",
                                             "--duration", "60",           "--trace"};
            // The caller's options come after the fixed ones, as in the drain tests with their
            // passes and faults.
            argv.insert(argv.end(), options.begin(), options.end());
            std::vector<char*> args;
            for (auto& a : argv) {
                // execv wants writable char pointers, so they point into the strings of argv,
                // which must not change from here on. The null pointer added after the loop marks
                // the end of the list.
                args.push_back(&a[0]);
            }
            args.push_back(nullptr);
            execv(QZTSIM_PATH, args.data());
            // Reached only if execv failed. _exit leaves the child without running the exit
            // handlers or flushing the buffers it inherited from the test process.
            _exit(127);
        }
        close(out[1]);
        m_out = out[0];
        std::string text;
        auto deadline = Clock::now() + std::chrono::seconds(5);
        while (text.find("ready\n") == std::string::npos && Clock::now() < deadline) {
            pollfd p{m_out, POLLIN, 0};
            char buffer[256];
            ssize_t n = 0;
            // n stays 0 when poll times out, so the loop then simply checks the text and the
            // deadline again, at least every 100 ms while nothing arrives. A read error makes n
            // negative and ends the wait.
            if (poll(&p, 1, 100) > 0 && (n = read(m_out, buffer, sizeof buffer)) > 0) {
                text.append(buffer, static_cast<size_t>(n));
            } else if (n < 0) {
                break;
            }
        }
        std::istringstream lines(text);
        // Reads word by word and takes the word after "controller" as the address; other words are
        // passed over.
        for (std::string kind; lines >> kind;) {
            if (kind == "controller") {
                lines >> m_address;
            }
        }
    }
    // Asks the simulator to stop and gives it about 1 s, 50 waits of 20 ms, before killing it. The
    // trace file is removed last, after the process that writes it has ended.
    ~Sim() {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            int status = 0;
            for (int i = 0; i < 50 && waitpid(m_pid, &status, WNOHANG) == 0; ++i) {
                usleep(20000);
            }
            // If the loop already collected the child, waitpid returns -1 here and not 0, so no
            // signal goes to a process id that may meanwhile belong to another process.
            if (waitpid(m_pid, &status, WNOHANG) == 0) {
                kill(m_pid, SIGKILL);
                waitpid(m_pid, &status, 0);
            }
        }
        close(m_out);
        unlink(m_trace.c_str());
    }
    const std::string& address() const { return m_address; }
    // Reads the file afresh on each call, so a caller that polls sees the frames traced since its
    // last look.
    std::string trace() const {
        std::ifstream in(m_trace);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Command frames of `code` (two hex digits) the controller received.
    int framesOf(const std::string& code) const {
        return count(trace(), "A5 51 51 10 10 " + code + " " + code);
    }
    // Counts the trace's mark for a received frame whatever its code; 0 is the proof that a
    // refused command sent nothing.
    int framesIn() const { return count(trace(), " <  "); }

private:
    pid_t m_pid = -1;
    int m_out = -1;
    std::string m_trace;
    std::string m_address;
};

// A stay of 2 h 30 min. On the sample tariff it costs 6.00, a value the fee test relies on, so a
// change of these times changes the amounts expected there.
const char kIn[] = "2024-05-06 10:00:00";
const char kOut[] = "2024-05-06 12:30:00";

// The mode 1 block of the sample tariff written out, with day price and cap
// raised so that a long stay overflows six digits.
std::string overflowingMode1Block() {
    std::string hex = "15";
    char b[3];
    // The 24 hour prices are 2, 4, 6 and so on up to 48, written as hex bytes 02 to 30. Buffer b
    // holds two digits and the terminating null.
    for (int k = 1; k <= 24; ++k) {
        std::snprintf(b, sizeof b, "%02X", 2 * k);
        hex += b;
    }
    hex +=
        "FF"
        "FFFF"
        "00";  // day price 255, cap 0xFFFF, format 0
    // 1 + 24 + 1 + 2 + 1 = 29 bytes are written so far; three zero bytes, six hex digits, bring
    // the block to the 32 bytes that mode 1 requires.
    return hex + std::string(2 * (32 - 29), '0');
}

TEST(QztctlCli, RefusedUsageNamesTheFaultAndSendsNothing) {
    Sim sim;
    ASSERT_FALSE(sim.address().empty());
    // The device is real and reachable, so a refusal comes from the arguments and a frame sent by
    // mistake would show up in the trace.
    const std::string device = "--device=" + sim.address();
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    // The block sizes in the messages are bytes, not hex digits: 64 digits are 32 bytes, too short
    // for mode 3, and 268 digits are 134 bytes, too long for mode 1. Each row needs at least two
    // arguments, because the failure message prints the second.
    const std::vector<Case> cases = {
        {{"--jsn", device, "read-time"}, "unknown option --jsn"},
        {{device, "read-time", "--jsn"}, "unknown option --jsn"},
        {{device, "set-time"}, "missing argument now | \"YYYY-MM-DD hh:mm:ss\"\nusage: qztctl"},
        {{device, "equipment-output", "1"}, "missing argument SOUND"},
        {{device, "set-time", "2023-02-29 10:00:00"}, "the date 2023-02-29 does not exist"},
        {{device, "set-time", "1999-12-31 10:00:00"}, "years 2000 to 2099"},
        {{device, "write-password", "1234567890123"}, "12 hex digits"},
        {{device, "led-message", std::string(65, 'x')}, "1 to 64 bytes (65 given"},
        // Two bytes each in UTF-8: 33 letters are 66 bytes.
        {{device, "led-title",
          [] {
              // Counting letters would give 33 and let the title through; only a count of bytes
              // exceeds the limit of 64.
              std::string s;
              for (int i = 0; i < 33; ++i) {
                  s += "\xC3\xA9";
              }
              return s;
          }()},
         "(66 given"},
        {{"fee", "2", "sample", kIn, kOut}, "the sample block is a mode 1 tariff"},
        {{"fee", "3", std::string(64, '0'), kIn, kOut}, "must be 134 bytes (32 given)"},
        {{"fee", "1", std::string(268, '0'), kIn, kOut}, "must be 32 bytes (134 given)"},
        {{"fee", "1", "sample", kOut, kIn}, "is before the entry time"},
        {{"fee", "1", "sample", kIn, kOut, "--free", "1h1d"}, "--free must be"},
        {{"fee", "1", "sample", kIn, kOut, "--bogus"}, "unknown option --bogus"},
    };
    for (const auto& c : cases) {
        ToolResult r = ctl(c.args);
        EXPECT_EQ(r.exit, 2) << c.args[1] << ": " << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    // Checked once after all cases, since a single frame from any of them is already a fault.
    EXPECT_EQ(sim.framesIn(), 0) << sim.trace();
}

TEST(QztctlCli, DeviceFromOptionFormsAndEnvironment) {
    Sim sim;
    const std::string env = "QZT_DEVICE=" + sim.address();
    // The option is tried joined with "=" before the command and as two words after it; both must
    // reach the same controller.
    EXPECT_EQ(ctl({"--device=" + sim.address(), "record-count"}).exit, 0);
    EXPECT_EQ(ctl({"record-count", "--device", sim.address()}).exit, 0);
    ToolResult fromEnv = ctl({"record-count"}, "", {env});
    EXPECT_EQ(fromEnv.exit, 0) << fromEnv.err;
    // A simulator started without options holds three records, a number several other tests rely
    // on too.
    EXPECT_NE(fromEnv.out.find("Records stored: 3"), std::string::npos) << fromEnv.out;
    // --device wins over the environment.
    EXPECT_EQ(ctl({"--device", sim.address(), "record-count"}, "", {"QZT_DEVICE=127.0.0.1"}).exit,
              0);
    ToolResult badEnv = ctl({"record-count"}, "", {"QZT_DEVICE=127.0.0.1"});
    EXPECT_EQ(badEnv.exit, 2);
    EXPECT_NE(badEnv.err.find("QZT_DEVICE must be IP:PORT"), std::string::npos) << badEnv.err;
    ToolResult none = ctl({"record-count"}, "", {"QZT_DEVICE="});
    EXPECT_EQ(none.exit, 2);
    EXPECT_NE(none.err.find("QZT_DEVICE"), std::string::npos) << none.err;
}

// --wait event gives the same results sooner: 50 commands in polling mode
// cannot take less than 50 x 40 ms; a wrong mode is refused before anything
// is sent.
TEST(QztctlCli, WaitModeOption) {
    Sim sim;
    ASSERT_FALSE(sim.address().empty());
    ToolResult bad = ctl({"--device", sim.address(), "--wait", "fast", "read-time"});
    EXPECT_EQ(bad.exit, 2);
    EXPECT_NE(bad.err.find("--wait must be polling or event (got \"fast\")"), std::string::npos)
        << bad.err;
    // Has to be checked before the batch below, which sends frames to this same simulator.
    EXPECT_EQ(sim.framesIn(), 0) << sim.trace();

    std::string commands;
    const int kCommands = 50;
    for (int i = 0; i < kCommands; ++i) {
        commands += "record-count\n";
    }
    const auto start = Clock::now();
    // All 50 commands go through one process, so the start of the program is paid once and not 50
    // times within the measured time.
    ToolResult r = ctl({"--device", sim.address(), "--wait=event", "batch"}, commands);
    const auto elapsedMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(count(r.out, "Records stored: 3"), kCommands) << r.out;
    // The limit is 50 x 40 = 2000 ms and includes starting the program. The count of the answers
    // above makes sure that a short time does not come from commands left out.
    EXPECT_LT(elapsedMs, kCommands * 40);
    ToolResult polling = ctl({"--device", sim.address(), "--wait", "polling", "record-count"});
    EXPECT_EQ(polling.exit, 0) << polling.err;
}

// Compares the whole output with the version this test was compiled with, so a tool built from
// another version of the header fails, and so does any extra line.
TEST(QztctlCli, VersionOfEveryToolIsTheProjectVersion) {
    const std::string v = QZT_VERSION_STRING;
    ToolResult c = ctl({"--version"});
    EXPECT_EQ(c.exit, 0);
    EXPECT_EQ(c.out, "qztctl " + v + " (qztsdk " + v + ")\n");
    ToolResult s = runProgram({QZTSIM_PATH, "--version"});
    EXPECT_EQ(s.exit, 0);
    EXPECT_EQ(s.out, "qztsim " + v + " (qztsdk " + v + ")\n");
}

TEST(QztctlBatch, CommandsShareOneOpenAndStopAtTheFirstFailure) {
    Sim sim;
    ToolResult r = ctl({"--device", sim.address(), "batch"},
                       "# set the clock, then read it back\n"
                       "set-time \"2024-05-06 10:00:00\"\n"
                       "\n"
                       "read-time\n"
                       "record-count\n");
    ASSERT_EQ(r.exit, 0) << r.err;
    // Code 05 is the probe sent on opening. Opening the device again for each command would show
    // three of them.
    EXPECT_EQ(sim.framesOf("05"), 1) << "one probe for the whole batch";
    size_t set = r.out.find("Clock set to: 2024-05-06 10:00:00");
    // The last digit of the seconds is left open because the simulated clock may move on between
    // the two commands; up to 9 s still match.
    size_t read = r.out.find("Clock:   2024-05-06 10:00:0");
    size_t records = r.out.find("Records stored: 3");
    ASSERT_NE(set, std::string::npos) << r.out;
    ASSERT_NE(read, std::string::npos) << r.out;
    ASSERT_NE(records, std::string::npos) << r.out;
    EXPECT_LT(set, read);
    EXPECT_LT(read, records);

    // The refused line ends the batch with its code; what follows is not run.
    ToolResult stops =
        ctl({"--device", sim.address(), "batch"}, "record-count\nraw 0199\nread-time\n");
    // 4 is the exit code of a command that was refused as raw 0199 is, as opposed to 2 for wrong
    // arguments. "Clock:" would appear in the output if read-time had still run.
    EXPECT_EQ(stops.exit, 4);
    EXPECT_NE(stops.err.find("line 2: raw: refused"), std::string::npos) << stops.err;
    EXPECT_EQ(stops.out.find("Clock:"), std::string::npos) << stops.out;

    // --keep-going runs every line and ends with the first failure's code.
    ToolResult going = ctl({"--json", "--device", sim.address(), "batch", "--keep-going"},
                           "raw 0199\nset-time 2024-02-30\nrecord-count\n");
    EXPECT_EQ(going.exit, 4);
    EXPECT_NE(going.err.find("line 2: set-time:"), std::string::npos) << going.err;
    std::istringstream lines(going.out);
    std::vector<std::string> objects;
    for (std::string line; std::getline(lines, line);) {
        objects.push_back(line);
    }
    ASSERT_EQ(objects.size(), 3u) << going.out;
    // rfind with position 0 can match only at the start, so this tests a prefix and leaves the
    // rest of the object, such as the error text, open.
    EXPECT_EQ(objects[0].rfind("{\"command\":\"raw\",\"ok\":false,\"exit\":4", 0), 0u);
    EXPECT_EQ(objects[1].rfind("{\"command\":\"set-time\",\"ok\":false,\"exit\":2", 0), 0u);
    EXPECT_EQ(objects[2], "{\"command\":\"record-count\",\"ok\":true,\"count\":3}");

    ToolResult unbalanced = ctl({"--device", sim.address(), "batch"}, "set-time \"2024-05-06\n");
    EXPECT_EQ(unbalanced.exit, 2);
    EXPECT_NE(unbalanced.err.find("unbalanced"), std::string::npos) << unbalanced.err;
}

TEST(QztctlWatch, PrintsEachNewHeadRecordAndNeverDeletes) {
    Sim sim;
    // watch in the background; a deletion by another run brings the second
    // record to the head.
    ToolResult watch;
    // The watch below blocks this process until it ends, so the deletion has to come from a second
    // process started beforehand.
    pid_t helper = fork();
    if (helper == 0) {
        // Once watch has read the head record (the controller saw a record
        // read), at most 8 s.
        for (int i = 0; i < 400 && sim.framesOf("07") == 0; ++i) {
            // Deleting before watch has read the head would hide the first record from it. The
            // helper therefore looks at the trace every 20 ms, 400 times at most, for a frame with
            // code 07.
            usleep(20000);
        }
        ToolResult d = ctl({"--device", sim.address(), "delete-record"});
        // Passes the result of the deletion to the parent. _exit matters here: a normal return
        // would run the destructor of the copied Sim and stop the simulator while watch is still
        // using it.
        _exit(d.exit);
    }
    watch = ctl({"--json", "--device", sim.address(), "watch", "--interval", "100", "--records",
                 "2", "--for", "8"});
    int status = 0;
    // Collects the helper and makes sure its deletion succeeded; without it the second record
    // would not have come to the head.
    waitpid(helper, &status, 0);
    ASSERT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(watch.exit, 0) << watch.err;
    EXPECT_EQ(count(watch.out, "\"change\":\"record\""), 2) << watch.out;
    size_t entry = watch.out.find("\"event\":\"entry\"");
    size_t exit = watch.out.find("\"event\":\"exit\"");
    EXPECT_NE(entry, std::string::npos) << watch.out;
    EXPECT_NE(exit, std::string::npos) << watch.out;
    EXPECT_LT(entry, exit) << "the oldest record first";
    EXPECT_NE(watch.out.find("\"records_shown\":2"), std::string::npos) << watch.out;
    // Must stay ahead of the next ctl() call, which opens the device once more and would raise the
    // count.
    EXPECT_EQ(sim.framesOf("05"), 2) << "one probe for watch, one for delete-record";
    // Only the one deletion of the helper reached the controller.
    ToolResult left = ctl({"--device", sim.address(), "record-count"});
    // Three records at the start less the helper's one; a deletion by watch itself would leave
    // fewer.
    EXPECT_NE(left.out.find("Records stored: 2"), std::string::npos) << left.out;
}

// A last line without a newline is returned as well, so a line cut short in the file still counts.
// A missing file gives no lines.
std::vector<std::string> fileLines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Takes the text between the key and the next quote: a line with "payload":"AB12" gives AB12. If
// the closing quote is missing, the rest of the line is returned.
std::string payloadOf(const std::string& line) {
    const std::string key = "\"payload\":\"";
    size_t at = line.find(key);
    if (at == std::string::npos) {
        return "";
    }
    at += key.size();
    return line.substr(at, line.find('"', at) - at);
}

// Gives each test its own temporary folder. The output path is only named here; the file itself is
// created by drain or by the test.
class QztctlDrain : public ::testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/qztctl-drain.XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        folder = name;
        out = folder + "/records.jsonl";
    }
    void TearDown() override {
        // rmdir removes only an empty folder, so the file has to go first. A test that makes other
        // files in the folder must remove them itself.
        unlink(out.c_str());
        rmdir(folder.c_str());
    }
    std::string folder;
    std::string out;
};

TEST_F(QztctlDrain, LostConfirmationsStoreEveryRecordOnce) {
    // Every second deletion answer is lost: the controller deleted the record,
    // or (with the other half) the answer came; either way each record is
    // written once and the controller ends empty.
    Sim sim({"--passes", "8", "--drop", "0.5", "--fault-command", "22", "--seed", "7"});
    ToolResult r = ctl({"--device", sim.address(), "drain", "--out", out});
    ASSERT_EQ(r.exit, 0) << r.err;
    std::vector<std::string> lines = fileLines(out);
    EXPECT_EQ(lines.size(), 8u);
    std::vector<std::string> payloads;
    for (const auto& l : lines) {
        payloads.push_back(payloadOf(l));
        // 32 hex digits are the 16 bytes of a record. Checking the length keeps a line without a
        // payload from counting as a stored record.
        EXPECT_EQ(payloads.back().size(), 32u) << l;
    }
    std::sort(payloads.begin(), payloads.end());
    // unique finds only neighbouring duplicates, which is why the list is sorted first. It returns
    // the end when there was nothing to remove.
    EXPECT_EQ(std::unique(payloads.begin(), payloads.end()), payloads.end()) << "a duplicate";
    EXPECT_NE(r.out.find("Records stored: 8"), std::string::npos) << r.out;
    // If no answer was lost, the checks above would pass without having tested the recovery.
    EXPECT_GE(count(sim.trace(), "dropped"), 2) << "the faults happened";
    EXPECT_NE(ctl({"--device", sim.address(), "record-count"}).out.find("Records stored: 0"),
              std::string::npos);
}

TEST_F(QztctlDrain, ResumesAfterAStopBetweenWriteAndDeletion) {
    Sim sim;
    ToolResult head = ctl({"--json", "--device", sim.address(), "read-record"});
    ASSERT_EQ(head.exit, 0) << head.err;
    // The key with its quotes and colon is 7 characters long; the 32 hex digits of the record
    // follow directly.
    const std::string raw = head.out.substr(head.out.find("\"raw\":\"") + 7, 32);
    // The oldest record was written by a run that stopped before deleting it;
    // a later line was cut short by a crash during its write.
    {
        std::ofstream f(out);
        // The first line is complete and holds the record still at the controller's head. The
        // second has no end and no newline, as after a crash in the middle of a write.
        f << "{\"device\":\"x\",\"payload\":\"" << raw << "\"}\n{\"device\":\"x\",\"pay";
    }
    ToolResult r = ctl({"--json", "--device", sim.address(), "drain", "--out=" + out});
    ASSERT_EQ(r.exit, 0) << r.err;
    // Of the three records the first is already in the file and just gets its deletion, so 1 is
    // finished and 2 are stored.
    EXPECT_NE(r.out.find("\"stored\":2,\"deletions_finished\":1"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("cut an incomplete last line"), std::string::npos) << r.err;
    std::vector<std::string> lines = fileLines(out);
    // One line from before and two new ones. The incomplete line must be gone, or a new record
    // would be glued to it and could not be read.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(payloadOf(lines[0]), raw);
    EXPECT_NE(payloadOf(lines[1]), raw);
    EXPECT_NE(lines[1].find("\"event\":\"exit\""), std::string::npos) << lines[1];

    // A file that cannot be written: nothing is deleted.
    ToolResult blocked =
        ctl({"--device", sim.address(), "drain", "--out", folder + "/missing/records.jsonl"});
    EXPECT_EQ(blocked.exit, 1);
    EXPECT_NE(blocked.err.find("cannot open"), std::string::npos) << blocked.err;
    EXPECT_EQ(ctl({"--device", sim.address(), "drain"}).exit, 2);
}

TEST_F(QztctlDrain, FollowTakesRecordsAsTheyArrive) {
    // Records keep arriving while drain runs, so --follow has no natural end; --max 6 stops it,
    // and the file must then have exactly six lines.
    Sim sim({"--pass-rate", "20"});
    ToolResult r = ctl({"--device", sim.address(), "drain", "--out", out, "--follow", "--interval",
                        "50", "--max", "6"});
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(fileLines(out).size(), 6u);
}

TEST(QztctlFee, JsonAmountsAreNumbersAndOverflowIsNotPayable) {
    ToolResult plain = ctl({"--json", "fee", "1", "sample", kIn, kOut});
    ASSERT_EQ(plain.exit, 0) << plain.err;
    // The amount stands without quotes and with two decimals. The comma after it is part of the
    // search, so 6.001 or "6.00" as a string would not match.
    EXPECT_NE(plain.out.find("\"payable\":true,\"fee\":6.00,"), std::string::npos) << plain.out;

    // The same allowance written three ways.
    for (const char* free : {"1h", "0:01:00", "60m"}) {
        ToolResult r = ctl({"--json", "fee", "1", "sample", kIn, kOut,
                            std::string("--free=") + free, "--at-start"});
        EXPECT_EQ(r.exit, 0) << free << ": " << r.err;
        EXPECT_NE(r.out.find("\"fee\":4.00,\"waived\":2.00"), std::string::npos)
            << free << ": " << r.out;
    }

    // The stay lasts 50 days on the block with raised prices. An overflow is a valid answer and
    // not an error, so the exit code is 0, but fee is null so that 999999 cannot be taken for an
    // amount.
    ToolResult over =
        ctl({"--json", "fee", "1", overflowingMode1Block(), kIn, "2024-06-25 10:00:00"});
    EXPECT_EQ(over.exit, 0) << over.err;
    EXPECT_NE(over.out.find("\"payable\":false,\"fee\":null,\"fee_bcd\":\"999999\""),
              std::string::npos)
        << over.out;
    ToolResult overText = ctl({"fee", "1", overflowingMode1Block(), kIn, "2024-06-25 10:00:00"});
    EXPECT_NE(overText.out.find("Fee:                       not payable (99 99 99"),
              std::string::npos)
        << overText.out;
}

// Reads the command names out of the help text by its layout and looks each one up in the man
// page, so a new command in the help without an entry there fails.
TEST(QztctlManPage, ListsEveryCommandOfTheHelp) {
    std::ifstream in(QZTCTL_MAN_PATH);
    std::string page((std::istreambuf_iterator<char>(in)), {});
    ASSERT_NE(page.find(".TH QZTCTL 1"), std::string::npos);
    ToolResult help = ctl({"help"});
    std::istringstream lines(help.out);
    int commands = 0;
    bool inGroups = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("Exit codes:", 0) == 0) {
            break;
        }
        // An unindented line ending in a colon starts a new group. The commands below it count
        // unless its heading begins with "Options".
        if (!line.empty() && line[0] != ' ' && line.back() == ':') {
            inGroups = line.rfind("Options", 0) != 0;
        } else if (inGroups && line.rfind("  ", 0) == 0 && line.size() > 2 && line[2] != ' ') {
            std::string name = line.substr(2, line.find(' ', 2) - 2);
            // The name must fill the whole .B line up to the newline, so "read" is not satisfied
            // by an entry for "read-time".
            EXPECT_NE(page.find(".B " + name + "\n"), std::string::npos) << name;
            ++commands;
        }
    }
    // Guards the parsing itself: if the layout of the help changed and no names were recognised,
    // the loop would otherwise check nothing and pass.
    EXPECT_GT(commands, 50);
}

}  // namespace
