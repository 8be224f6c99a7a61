// End-to-end sessions: qztctl (over the library) against qztsim.  Every test
// starts its own simulator on free loopback ports and stops it by its PID.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"

namespace {

using Clock = std::chrono::steady_clock;

using ToolRun = qzt_test::ProgramRun;

// Overlapping matches count too, because the search resumes one character after each hit: "aa" is
// found twice in "aaa". The tests use it to count frames in traces and items in JSON output.
int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// Starts `argv`; stdout comes back through a pipe, stderr goes to `errFile`
// (or through a second pipe when empty).
pid_t spawn(const std::vector<std::string>& argv, int* outFd, int* errFd,
            const std::string& errFile) {
    int out[2];
    int err[2] = {-1, -1};
    // The second pipe is made only when there is no `errFile`; otherwise `err` keeps its -1 values
    // and is not touched again.
    if (pipe(out) != 0 || (errFile.empty() && pipe(err) != 0)) {
        return -1;
    }
    pid_t pid = fork();
    if (pid == 0) {
        // The program inherits descriptors 1 and 2 across execv, so they have to be redirected
        // here, between fork and exec.
        dup2(out[1], 1);
        if (errFile.empty()) {
            dup2(err[1], 2);
        } else {
            // O_TRUNC empties a file that exists already, so a trace holds the output of this run
            // alone.
            int fd = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 2);
        }
        // The pointers refer to the strings inside `argv`, which must stay unchanged until execv
        // has copied them.
        std::vector<char*> args;
        for (const auto& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        // execv finds the end of the argument list by this null pointer.
        args.push_back(nullptr);
        // There is no PATH search: the first element of `argv` has to be the path of the program
        // itself.
        execv(args[0], args.data());
        // Reached only when execv failed. _exit leaves out the exit handlers and stdio buffers
        // copied from the test process, which would otherwise run or be written twice.
        _exit(127);
    }
    // The parent has to give up its copy of the write end, or a read from the pipe would never see
    // end of file after the program exits. The Simulator constructor depends on that to notice an
    // early death.
    close(out[1]);
    *outFd = out[0];
    if (errFile.empty()) {
        close(err[1]);
        *errFd = err[0];
    } else {
        *errFd = -1;
    }
    // A failed fork also comes back as -1, so callers test for a PID above 0 before they signal or
    // wait.
    return pid;
}

// Runs qztctl to its end, at most `timeoutMs`.
ToolRun qztctl(const std::vector<std::string>& args, int timeoutMs = 8000) {
    std::vector<std::string> argv{QZTCTL_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return qzt_test::runProgram(argv, "", {}, timeoutMs);
}

// A simulator of one controller and one LED board, with extra options.
class Simulator {
public:
    // Returns once the simulator has printed "ready", or gives up after 5 seconds. A failed start
    // throws nothing: the addresses simply stay empty, which SimulatorStartsOnFreePorts checks
    // for.
    explicit Simulator(std::vector<std::string> options = {}) {
        // mkstemp writes the final name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char name[] = "/tmp/qztsim-trace.XXXXXX";
        int fd = mkstemp(name);
        // Only the unique name is needed; spawn opens the file again for the child's stderr.
        close(fd);
        m_traceFile = name;
        std::vector<std::string> argv{QZTSIM_PATH, "--controller", "0",  "--led",
                                      "0",         "--duration",   "60", "--trace"};
        // The extra options follow the fixed ones, so "--trace" stays the last of the fixed
        // arguments and the faults of a test come after it.
        argv.insert(argv.end(), options.begin(), options.end());
        int errFd = -1;
        m_pid = spawn(argv, &m_outFd, &errFd, m_traceFile);
        std::string text;
        auto deadline = Clock::now() + std::chrono::seconds(5);
        // The pipe may deliver the start-up text in pieces, even split inside "ready", so the
        // search covers everything gathered so far and not just the latest read.
        while (text.find("ready\n") == std::string::npos && Clock::now() < deadline) {
            pollfd p{m_outFd, POLLIN, 0};
            // The short wait of 100 ms lets the loop look at the deadline again even when the
            // simulator prints nothing.
            if (poll(&p, 1, 100) > 0) {
                char buffer[512];
                ssize_t n = read(m_outFd, buffer, sizeof buffer);
                // 0 is end of file: the simulator ended before it was ready, and waiting longer
                // would bring nothing.
                if (n <= 0) {
                    break;
                }
                text.append(buffer, static_cast<size_t>(n));
            }
        }
        std::istringstream lines(text);
        // The text is taken word by word. A known kind consumes the address after it; other words,
        // "ready" among them, are passed over.
        for (std::string kind, address; lines >> kind;) {
            if (kind == "controller" && lines >> address) {
                m_controller = address;
            } else if (kind == "led" && lines >> address) {
                m_led = address;
                std::string word, number;
                // The LED line carries two more words after its address. They are consumed here so
                // that they are not taken for the kind of a next entry.
                lines >> word >> number;
            }
        }
    }

    ~Simulator() {
        // Without this guard a failed spawn would lead to kill(-1, ...), which signals every
        // process the user may signal.
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            int status = 0;
            // Gives the simulator about one second (50 waits of 20 ms) to end by itself. waitpid
            // returns 0 while it still runs, and its PID once it has been reaped.
            for (int i = 0; i < 50 && waitpid(m_pid, &status, WNOHANG) == 0; ++i) {
                usleep(20000);
            }
            // If the loop has reaped the child already, this call returns -1 and not 0, so SIGKILL
            // goes only to a process that is still running.
            if (waitpid(m_pid, &status, WNOHANG) == 0) {
                kill(m_pid, SIGKILL);
                waitpid(m_pid, &status, 0);
            }
        }
        close(m_outFd);
        unlink(m_traceFile.c_str());
    }

    const std::string& controller() const { return m_controller; }
    const std::string& led() const { return m_led; }
    // Everything the simulator traced so far.
    std::string trace() const {
        // The file is opened afresh on each call, so a later call also sees what the simulator has
        // written in between.
        std::ifstream in(m_traceFile);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // The frames the simulator received so far.
    int framesIn() const { return count(trace(), " <  "); }

    ToolRun ctl(std::vector<std::string> args) const {
        // The device goes in front, so `args` can start with further options such as "--json"
        // before the command name.
        args.insert(args.begin(), {"--device", m_controller});
        return qztctl(args);
    }
    ToolRun led(std::vector<std::string> args) const {
        args.insert(args.begin(), {"--device", m_led});
        return qztctl(args);
    }

private:
    pid_t m_pid = -1;
    int m_outFd = -1;
    std::string m_traceFile;
    std::string m_controller;
    std::string m_led;
};

// Picks the value from a "Label:   value" line of qztctl's output. With "Fee:  6.00\n" and "Fee",
// the label is at 0, the search for a non-space starts at 4 and stops at 6, and the text up to the
// newline is "6.00". The first match in the text counts.
std::string field(const std::string& out, const std::string& label) {
    size_t at = out.find(label + ":");
    // A missing label gives an empty string, so a comparison with an expected value fails with a
    // readable message.
    if (at == std::string::npos) {
        return "";
    }
    size_t start = out.find_first_not_of(' ', at + label.size() + 1);
    return out.substr(start, out.find('\n', start) - start);
}

TEST(ToolsSession, SimulatorStartsOnFreePorts) {
    Simulator sim;
    ASSERT_FALSE(sim.controller().empty());
    ASSERT_FALSE(sim.led().empty());
    // rfind with position 0 can match only at the very start, which makes it a prefix test.
    EXPECT_EQ(sim.controller().rfind("127.0.0.1:", 0), 0u);
    EXPECT_NE(sim.controller(), sim.led());
}

TEST(ToolsSession, SetClockReadsBackAndAdvances) {
    Simulator sim;
    ToolRun set = sim.ctl({"set-time", "2024-05-06 10:00:00"});
    ASSERT_EQ(set.exit, 0) << set.err;
    ToolRun read = sim.ctl({"read-time"});
    ASSERT_EQ(read.exit, 0) << read.err;
    std::string clock = field(read.out, "Clock");
    // The clock runs on from the value set; the read comes at most a few
    // seconds later.
    EXPECT_GE(clock, "2024-05-06 10:00:00");
    // Comparing the texts is enough: the fields have fixed widths and run from year to second, so
    // alphabetical order is time order.
    EXPECT_LE(clock, "2024-05-06 10:00:05");
    // The command was given only date and time, so the weekday must have been derived from the
    // date; 6 May 2024 was a Monday.
    EXPECT_EQ(field(read.out, "Weekday"), "Monday");
}

TEST(ToolsSession, DeletedRecordIsGone) {
    Simulator sim;
    ToolRun countBefore = sim.ctl({"record-count"});
    ASSERT_EQ(countBefore.exit, 0) << countBefore.err;
    // Every simulator starts with three records, and the rest of the test counts down from there.
    EXPECT_EQ(field(countBefore.out, "Records stored"), "3");

    ToolRun first = sim.ctl({"read-record"});
    ASSERT_EQ(first.exit, 0) << first.err;
    EXPECT_EQ(field(first.out, "Event"), "entry");
    ToolRun again = sim.ctl({"read-record"});  // reading does not consume
    EXPECT_EQ(field(again.out, "Raw"), field(first.out, "Raw"));

    ASSERT_EQ(sim.ctl({"delete-record"}).exit, 0);
    ToolRun second = sim.ctl({"read-record"});
    ASSERT_EQ(second.exit, 0) << second.err;
    // A different raw text shows that the deletion moved the queue on to its second record.
    EXPECT_NE(field(second.out, "Raw"), field(first.out, "Raw"));
    EXPECT_EQ(field(second.out, "Event"), "exit");
    EXPECT_EQ(field(second.out, "Fee"), "6.00");
    EXPECT_EQ(field(sim.ctl({"record-count"}).out, "Records stored"), "2");

    // Emptying the queue: the last deletions succeed, then the controller
    // has nothing to delete and nothing to read.
    ASSERT_EQ(sim.ctl({"delete-record"}).exit, 0);
    ASSERT_EQ(sim.ctl({"delete-record"}).exit, 0);
    ToolRun none = sim.ctl({"read-record"});
    // Reading an empty queue is a normal result with exit code 0, while deleting from it is
    // refused with 4.
    EXPECT_EQ(none.exit, 0);
    EXPECT_EQ(field(none.out, "Record waiting"), "no");
    ToolRun nothing = sim.ctl({"delete-record"});
    // The library's deletion exchange gives only "9"; qztctl tells the status
    // from the answer it saw.
    EXPECT_EQ(nothing.exit, 4);
    EXPECT_NE(nothing.err.find("(status E2)"), std::string::npos) << nothing.err;
}

TEST(ToolsSession, SetupWriteReadsBackInTheTable) {
    Simulator sim;
    // Given in decimal and shown in hexadecimal: 30 is 1E, the value expected for item 12 below.
    ASSERT_EQ(sim.ctl({"write-setup", "12", "30"}).exit, 0);
    // A switch takes "on" as an argument and reads back as "1".
    ASSERT_EQ(sim.ctl({"write-setup", "3", "on"}).exit, 0);
    ToolRun r = sim.ctl({"--json", "read-setup"});
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_NE(
        r.out.find("\"item\":12,\"name\":\"free minutes\",\"kind\":\"byte\",\"value\":\"1E\""),
        std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\"item\":3,\"name\":\"charging without host\",\"kind\":\"switch\","
                         "\"value\":\"1\""),
              std::string::npos)
        << r.out;
    // The table has to list all of its items, not just the two written here.
    EXPECT_EQ(count(r.out, "\"item\":"), 24);
}

TEST(ToolsSession, ListsAndTemplatesKeepTheirState) {
    Simulator sim;
    ASSERT_EQ(sim.ctl({"write-info", "CAFE0001", "0102"}).exit, 0);
    // Written in upper case and read in lower case: the card number must match either way.
    ToolRun info = sim.ctl({"read-info", "cafe0001"});
    EXPECT_EQ(field(info.out, "Information"), "0102");
    ASSERT_EQ(sim.ctl({"delete-info", "CAFE0001"}).exit, 0);
    // Exit code 4 is a refusal by the controller: the entry deleted a moment ago is no longer
    // there.
    EXPECT_EQ(sim.ctl({"read-info", "CAFE0001"}).exit, 4);

    ASSERT_EQ(sim.ctl({"pre-token", "11223344"}).exit, 0);
    EXPECT_EQ(sim.ctl({"remove-token", "11223344"}).exit, 0);
    // The first removal took the token off the list, so the same command is refused the second
    // time.
    EXPECT_EQ(sim.ctl({"remove-token", "11223344"}).exit, 4);

    ASSERT_EQ(sim.ctl({"write-charge-template", "2", "0102030405"}).exit, 0);
    EXPECT_EQ(field(sim.ctl({"read-charge-template", "2"}).out, "Data"), "0102030405");
    ASSERT_EQ(sim.ctl({"write-device-no", "7"}).exit, 0);
    EXPECT_EQ(field(sim.ctl({"read-device-no"}).out, "Device number"), "7");
    EXPECT_EQ(field(sim.ctl({"read-firmware"}).out, "Firmware"), "QZTSIM 1.0");
    EXPECT_EQ(field(sim.ctl({"read-id"}).out, "Identity number"), "512024000001");
    EXPECT_EQ(
        field(sim.ctl({"fee-by-aic", "2024-05-06 10:00:00", "2024-05-06 12:30:00"}).out, "Fee"),
        "6.00");
}

TEST(ToolsSession, JsonOutputForScripts) {
    Simulator sim;
    ToolRun r = sim.ctl({"--json", "read-record"});
    ASSERT_EQ(r.exit, 0) << r.err;
    // Scripts may depend on how the object begins, so the test fixes the order of the first keys
    // as well as their values.
    EXPECT_EQ(r.out.rfind("{\"command\":\"read-record\",\"ok\":true,", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("\"card\":\"00A1B2C3\""), std::string::npos) << r.out;

    ToolRun refused = sim.ctl({"--json", "raw", "0199"});
    EXPECT_EQ(refused.exit, 4);
    // A refusal still gives JSON on stdout, with the process's exit code repeated inside it.
    EXPECT_NE(refused.out.find("\"ok\":false,\"exit\":4"), std::string::npos) << refused.out;
}

TEST(ToolsSession, LedBoardKeepsWhatItShows) {
    Simulator sim;
    ASSERT_EQ(sim.led({"led-set-time", "2024-01-02 03:04:05"}).exit, 0);
    std::string clock = field(sim.led({"led-read-time"}).out, "Board clock");
    EXPECT_GE(clock, "2024-01-02 03:04:05");
    EXPECT_LE(clock, "2024-01-02 03:04:10");
    ASSERT_EQ(sim.led({"led-free", "42"}).exit, 0);
    ASSERT_EQ(sim.led({"led-welcome", "41"}).exit, 0);
    ASSERT_EQ(sim.led({"led-title", "Gate 1"}).exit, 0);
    // Taken after all three commands were answered, so one copy of the trace covers them all.
    std::string trace = sim.trace();
    EXPECT_NE(trace.find("free spaces: 42"), std::string::npos);
    EXPECT_NE(trace.find("shows \"Welcome, 41 free\""), std::string::npos);
    EXPECT_NE(trace.find("title \"Gate 1\""), std::string::npos);
    // A board at another station address ignores the frames.
    EXPECT_EQ(sim.led({"--led-address", "9", "led-probe"}).exit, 3);
}

TEST(ToolsErrors, RefusedCommandsReportTheStatus) {
    Simulator sim;
    // With "--trace" qztctl writes the frames it sends to stderr, where they can be counted.
    ToolRun unknown = sim.ctl({"--trace", "raw", "0199"});
    EXPECT_EQ(unknown.exit, 4);
    EXPECT_NE(unknown.err.find("refused by the controller"), std::string::npos) << unknown.err;
    // A refusal (kind 0x01) ends the exchange: the command went out once.
    EXPECT_EQ(count(unknown.err, "-> A5 51 51 10 10 99 99"), 1) << unknown.err;

    // This token was never put on the list, so there is nothing to remove.
    ToolRun status = sim.ctl({"remove-token", "0BADCAFE"});
    EXPECT_EQ(status.exit, 4);
    EXPECT_NE(status.err.find("(status E2)"), std::string::npos) << status.err;
}

TEST(ToolsErrors, BadArgumentsAreCaughtBeforeAnythingIsSent) {
    Simulator sim;
    // Each case has one thing wrong: a month 13, a word for a date, a number out of range, an
    // incomplete address, a surplus argument or an unknown command. Item 24 lies just past the end
    // of a setup table of 24 items.
    const std::vector<std::vector<std::string>> cases = {
        {"set-time", "2024-13-01 00:00:00"},
        {"set-time", "yesterday"},
        {"gate", "sideways"},
        {"equipment-output", "12", "0"},
        {"write-setup", "24", "0"},
        {"write-setup", "5", "2"},
        {"voice", "164"},
        {"voice", "3", "012"},
        {"pre-token", "1234"},
        {"raw", "01"},
        {"set-ip", "1.2.3", "5000", "1.2.3.4", "6000"},
        {"led-free", "10000"},
        {"read-time", "extra"},
        {"no-such-command"},
    };
    for (const auto& c : cases) {
        ToolRun r = sim.ctl(c);
        // Exit code 2 stands for wrong usage, apart from 3 for no answer and 4 for a refusal.
        EXPECT_EQ(r.exit, 2) << c[0] << ": " << r.err;
        EXPECT_FALSE(r.err.empty()) << c[0];
    }
    // Called without the ctl helper, which would add the device that is meant to be absent here.
    EXPECT_EQ(qztctl({"read-time"}).exit, 2) << "no --device";
    EXPECT_EQ(qztctl({"--device", "127.0.0.1", "read-time"}).exit, 2) << "no port";
    // One simulator served all the cases, so a single frame from any of them would show in this
    // count.
    EXPECT_EQ(sim.framesIn(), 0) << sim.trace();
}

TEST(ToolsErrors, SilentDeviceIsNoAnswer) {
    // A socket that never answers.
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    // Zeroed, so the port is 0 and bind lets the system choose a free one.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A bound socket matters here: datagrams to it are queued and stay unread, whereas a closed
    // port could make the sender see an error instead of silence.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    // Only now is the chosen port known. `len` must hold the size of the buffer before the call.
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    std::string device = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

    ToolRun r = qztctl({"--device", device, "read-time"});
    EXPECT_EQ(r.exit, 3);
    EXPECT_NE(r.err.find("no answer"), std::string::npos) << r.err;
    ToolRun led = qztctl({"--device", device, "led-free", "1"});
    EXPECT_EQ(led.exit, 3);
    // Closed only after both runs, because the port has to stay occupied while qztctl is waiting.
    close(fd);
}

TEST(ToolsHelp, EveryCommandHasItsPage) {
    ToolRun list = qztctl({"help"});
    ASSERT_EQ(list.exit, 0);
    EXPECT_NE(list.out.find("Exit codes:"), std::string::npos);
    // Counts the commands recognised in the list, so the test can tell that its line filter still
    // works.
    int commands = 0;
    std::istringstream lines(list.out);
    for (std::string line; std::getline(lines, line);) {
        // A command line has exactly two spaces before its name. Deeper indents are continuation
        // text, a dash starts an option and a digit an exit code. The length test comes first
        // because the others read line[2].
        if (line.size() > 3 && line.rfind("  ", 0) == 0 && line[2] != ' ' && line[2] != '-' &&
            !std::isdigit(static_cast<unsigned char>(line[2]))) {
            // The name runs from column 2 to the next space: in "  read-time  ..." that space is
            // at 11, which gives 9 characters. Without a space the rest of the line is taken.
            std::string name = line.substr(2, line.find(' ', 2) - 2);
            ToolRun page = qztctl({"help", name});
            EXPECT_EQ(page.exit, 0) << name;
            EXPECT_NE(page.out.find("usage: qztctl"), std::string::npos) << name;
            ++commands;
        }
    }
    // If the filter matched no line, the loop would pass without checking a single page; this
    // bound makes that case fail.
    EXPECT_GT(commands, 50);
    EXPECT_EQ(qztctl({"help", "no-such-command"}).exit, 2);
}

// Fault injection: each fault gives what the library's exchange makes of it,
// seen through qztctl's trace of the frames and its exit code.
struct FaultCase {
    // Becomes the last part of the test's name, so it must be unique among the cases and hold only
    // letters and digits.
    const char* name;
    // The faults to inject; the test itself adds the command they apply to.
    std::vector<std::string> simOptions;
    int exit;
    int sends;  // read-time frames that went out (two tries at most)
    // Looked for in stdout when the run succeeded and in stderr otherwise.
    const char* message;
};

// GoogleTest finds this overload by the argument's type and uses it in messages; without it, it
// would print the bytes of the struct.
void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.name;
}

class ToolsFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(ToolsFaults, ReadTimeUnderFault) {
    const FaultCase& c = GetParam();
    std::vector<std::string> options = c.simOptions;
    // Limits the fault to the read-time command. The probe that qztctl sends before it is answered
    // normally, so the failure arises in the exchange under test.
    options.insert(options.end(), {"--fault-command", "03"});
    Simulator sim(options);
    ToolRun r = sim.ctl({"--trace", "read-time"});
    EXPECT_EQ(r.exit, c.exit) << r.err;
    // Counts transmissions on qztctl's side, so a frame whose answer was lost or rejected is
    // counted as well.
    EXPECT_EQ(count(r.err, "-> A5 51 51 10 10 03 03"), c.sends) << r.err;
    EXPECT_NE((r.exit == 0 ? r.out : r.err).find(c.message), std::string::npos) << r.out << r.err;
}

// One send means the first try absorbed the fault, two mean it was repeated. Without
// "--fault-limit" both tries are hit and the run ends with 3; with a limit of 1 the second try
// succeeds. A delay of 250 ms fits into the first wait, while 520 ms falls 120 ms into the second.
INSTANTIATE_TEST_SUITE_P(
    Faults, ToolsFaults,
    ::testing::Values(
        FaultCase{"DroppedOnceIsRetried", {"--drop", "1", "--fault-limit", "1"}, 0, 2, "Clock:"},
        FaultCase{"DroppedAlwaysIsNoAnswer", {"--drop", "1"}, 3, 2, "no answer"},
        FaultCase{"GluedIsRejected", {"--glue", "1"}, 3, 2, "glued together"},
        FaultCase{"UnlistedKindIsRetriedThenFails", {"--bad-kind", "1"}, 3, 2, "unlisted"},
        FaultCase{
            "UnlistedKindOnceIsRetried", {"--bad-kind", "1", "--fault-limit", "1"}, 0, 2, "Clock:"},
        FaultCase{"ForeignAddressIsIgnored", {"--foreign", "1"}, 3, 2, "no answer"},
        FaultCase{"SplitIsJoined", {"--split", "1", "--split-gap", "5"}, 0, 1, "Clock:"},
        FaultCase{"DelayWithinTimeout", {"--delay", "250"}, 0, 1, "Clock:"},
        // An answer later than the 400 ms wait arrives during the second try
        // and is taken as its answer.
        FaultCase{"DelayBeyondTimeoutLandsInSecondTry", {"--delay", "520"}, 0, 2, "Clock:"}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

TEST(ToolsFaultsProbe, UnansweredProbeMeansNoDevice) {
    // 05 is the probe that precedes a command. Losing its answer has to stop the run before
    // read-time is sent.
    Simulator sim({"--drop", "1", "--fault-command", "05"});
    ToolRun r = sim.ctl({"--trace", "read-time"});
    EXPECT_EQ(r.exit, 3);
    EXPECT_NE(r.err.find("probe"), std::string::npos) << r.err;
    // Checked in the simulator's own trace, which shows what really arrived and not what qztctl
    // reports.
    EXPECT_EQ(count(sim.trace(), "10 03 03"), 0) << "nothing after a failed probe";
}

TEST(ToolsOffline, FeeOfAStay) {
    // These commands name no device and need no simulator: the fee is worked out inside qztctl.
    ToolRun plain = qztctl({"fee", "1", "sample", "2024-05-06 10:00:00", "2024-05-06 12:30:00"});
    ASSERT_EQ(plain.exit, 0) << plain.err;
    EXPECT_EQ(field(plain.out, "Fee"), "6.00");
    ToolRun allowance = qztctl({"fee", "1", "sample", "2024-05-06 10:00:00", "2024-05-06 12:30:00",
                                "--free", "0:01:00", "--at-start"});
    ASSERT_EQ(allowance.exit, 0) << allowance.err;
    // The two parts must add up to the full fee: 4.00 to pay and 2.00 waived make the 6.00 above.
    EXPECT_EQ(field(allowance.out, "To pay"), "4.00");
    EXPECT_EQ(field(allowance.out, "Waived"), "2.00");
    ToolRun whole = qztctl(
        {"fee", "1", "sample", "2024-05-06 10:00:00", "2024-05-06 12:30:00", "--free", "all"});
    EXPECT_EQ(field(whole.out, "To pay"), "0.00");
    EXPECT_EQ(field(whole.out, "Waived"), "6.00");
    // A mode or a tariff text that cannot be used counts as wrong usage, just like a bad argument
    // of a device command.
    EXPECT_EQ(qztctl({"fee", "11", "sample", "2024-05-06 10:00:00", "2024-05-06 12:30:00"}).exit,
              2);
    EXPECT_EQ(qztctl({"fee", "1", "0102", "2024-05-06 10:00:00", "2024-05-06 12:30:00"}).exit, 2);
}

TEST(ToolsOffline, CryptoCommandsAgree) {
    const std::string key = "0123456789ABCDEFFEDCBA9876543210";
    // Data of whole blocks gets no padding, so both paddings agree; a partial
    // block does not.
    ToolRun zero = qztctl({"mac", key, "0011223344556677"});
    // Eight bytes are exactly one DES block, so the padding option must make no difference here;
    // the four bytes further down leave a block half full.
    ToolRun pad80 = qztctl({"mac", key, "0011223344556677", "--pad80"});
    ASSERT_EQ(zero.exit, 0) << zero.err;
    // Eight hexadecimal digits, which is a MAC of four bytes.
    EXPECT_EQ(field(zero.out, "MAC").size(), 8u);
    EXPECT_EQ(field(zero.out, "MAC"), field(pad80.out, "MAC"));
    EXPECT_NE(field(qztctl({"mac", key, "00112233"}).out, "MAC"),
              field(qztctl({"mac", key, "00112233", "--pad80"}).out, "MAC"));

    ToolRun enc = qztctl({"des", "encrypt", "133457799BBCDFF1", "0123456789ABCDEF"});
    ASSERT_EQ(enc.exit, 0) << enc.err;
    EXPECT_EQ(field(enc.out, "Enciphered"), "85E813540F0AB405");  // the textbook DES example
    ToolRun dec = qztctl({"des", "decrypt", "133457799BBCDFF1", "85E813540F0AB405"});
    EXPECT_EQ(field(dec.out, "Deciphered"), "0123456789ABCDEF");
    // Both halves of this double-length key are the same. Encrypt, decrypt, encrypt then cancels
    // down to one encryption, so the result must equal that of single DES.
    ToolRun triple =
        qztctl({"des", "encrypt", "133457799BBCDFF1133457799BBCDFF1", "0123456789ABCDEF"});
    EXPECT_EQ(field(triple.out, "Enciphered"), "85E813540F0AB405");

    // 112 hexadecimal digits are 56 bytes; one digit fewer, as in the last check, no longer makes
    // whole bytes.
    ToolRun t = qztctl({"tac", key, std::string(112, 'A'), "12345678"});
    ASSERT_EQ(t.exit, 0) << t.err;
    EXPECT_EQ(field(t.out, "TAC").size(), 8u);
    EXPECT_EQ(qztctl({"tac", key, std::string(111, 'A'), "12345678"}).exit, 2);
}

}  // namespace
