// qztsim: parking controllers and LED boards on UDP, for trying and testing
// applications of the SDK without equipment.  See docs/simulator.md.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <qztsdk/version.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "board_file.h"
#include "controller.h"
#include "faults.h"
#include "led_board.h"
#include "passes.h"
#include "pcap_writer.h"

namespace {

using qztsim::Bytes;
using Clock = std::chrono::steady_clock;

// Written by the signal handler and read by the loop in run(). volatile sig_atomic_t is the type
// the language lets a handler write to, so the handler does nothing beyond setting it.
volatile std::sig_atomic_t g_stop = 0;
void onSignal(int) {
    g_stop = 1;
}

const char kUsage[] =
    "usage: qztsim [options]\n"
    "Devices (at least one; PORT 0 picks a free port):\n"
    "  --controller PORT          a parking controller on PORT (repeatable)\n"
    "  --led PORT[:ADDRESS]       an LED board on PORT with station ADDRESS (default 1)\n"
    "  --bind ADDRESS             address to bind the devices to (default 127.0.0.1)\n"
    "Running:\n"
    "  --duration SECONDS         stop after SECONDS (default: until SIGINT/SIGTERM)\n"
    "  --trace                    print every frame in and out on stderr\n"
    "  --seed N                   seed of the fault generator (default 1)\n"
    "  --pcap FILE                write every datagram in and out to FILE (pcap)\n"
    "  --boards FILE              keep in FILE (JSON) what each LED board shows now\n"
    "  --version                  print the version and stop\n"
    "Faults (SHARE is 0 to 1):\n"
    "  --drop SHARE               answers not sent\n"
    "  --drop-request SHARE       frames lost on their way in: not acted on, not answered\n"
    "  --delay MS                 answers sent MS milliseconds late\n"
    "  --split SHARE              answers sent as two datagrams\n"
    "  --split-gap MS             gap between the two parts (default 5)\n"
    "  --glue SHARE               answers sent twice in one datagram\n"
    "  --bad-kind SHARE           controller answers sent with the unlisted kind 0x06\n"
    "  --foreign SHARE            answers sent from the foreign address\n"
    "  --foreign-address ADDRESS  that address (default 127.0.0.2)\n"
    "  --fault-command CODE       faults only for this command code (hex; repeatable)\n"
    "  --fault-limit N            faults for at most N answers\n"
    "Pass records (see docs/simulator.md):\n"
    "  --passes N                 pre-load N generated records per controller (from --seed)\n"
    "  --pass-rate R              create R new records per second per controller\n"
    "  --capacity N               records a controller keeps (default 65535)\n"
    "  --journal FILE             append \"<port> <record hex>\" per record created\n"
    "  --state FILE               keep the record queues in FILE across restarts\n"
    "  --ca-ac-records            every other generated record holds the bytes CA AC\n"
    "On start qztsim prints one line per device, \"controller IP:PORT\" or\n"
    "\"led IP:PORT address N\", then \"ready\".\n";

// Ends the process with status 2 and the usage text on stderr, while --help prints the same text
// on stdout and returns 0. As it never returns, the parsers below can call it in the middle of a
// check and go on with a valid value.
[[noreturn]] void usageError(const std::string& message) {
    std::fprintf(stderr, "qztsim: %s\n%s", message.c_str(), kUsage);
    std::exit(2);
}

// Accepts a decimal number from lo to hi, both included, and ends the program on anything else.
// The empty text needs its own test because strtol stops at once on the terminator, which looks
// like a complete number. errno is cleared first so that a value too large for long shows up as an
// error; "80x" fails because `end` stops at the x.
long toLong(const std::string& text, long lo, long hi, const char* what) {
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || v < lo || v > hi) {
        usageError(std::string("bad ") + what + ": " + text);
    }
    return v;
}

double toShare(const std::string& text) {
    char* end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    // Written as a negated range so that "nan", which strtod accepts, is refused too: its
    // comparisons are false, and the negation makes the test true.
    if (text.empty() || *end != '\0' || !(v >= 0 && v <= 1)) {
        usageError("bad share (0 to 1): " + text);
    }
    return v;
}

std::string addressText(const sockaddr_in& a) {
    char ip[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

// Returns a bound UDP socket, or -1. `bound` receives the address actually in use, which matters
// for port 0, where the system picks the port and getsockname() is the way to learn it.
int openSocket(const std::string& ip, int port, sockaddr_in& bound) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    // receive() reads until recvfrom() fails, so the socket must not block: with a blocking one
    // the first empty queue would halt the other devices, the delayed answers and the stop check.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    socklen_t len = sizeof bound;
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
    return fd;
}

// One bound socket and the device behind it. main() fills in either `controller` or `led`, and
// receive() takes a device without a controller for an LED board, so one of them must be set
// before run(). The devices live on the heap, so pointers to them stay valid when a Device is
// moved. Nothing here closes `fd`; main() does so after run().
struct Device {
    int fd = -1;
    sockaddr_in address{};
    std::string name;  // "controller 127.0.0.1:40123"
    std::unique_ptr<qztsim::Controller> controller;
    std::unique_ptr<qztsim::LedBoard> led;
};

// Binds `d` to ip:port and names it "<kind> IP:PORT"; false, with a message
// on stderr, when the port cannot be bound.
bool bindDevice(Device& d, const std::string& kind, const std::string& ip, int port) {
    d.fd = openSocket(ip, port, d.address);
    if (d.fd < 0) {
        std::fprintf(stderr, "qztsim: cannot bind %s:%d: %s\n", ip.c_str(), port,
                     std::strerror(errno));
        return false;
    }
    d.name = kind + " " + addressText(d.address);
    return true;
}

// An answer, or one part of a split answer, waiting for its time. It carries its own bytes, target
// and device name, so sending it does not depend on the request that caused it.
struct PendingSend {
    Clock::time_point due;
    int fd;
    sockaddr_in to;
    Bytes bytes;
    std::string device;
};

// Runs the devices on one thread: run() waits on the sockets, receive() hands frames to the
// devices, answer() applies the faults and queues the result, and flushDue() sends what is due.
// Delays are due times in m_pending rather than sleeps, so a late answer from one device does not
// hold up another. Devices, the foreign socket and the pass traffic are to be set up before run().
class Simulator {
public:
    Simulator(const qztsim::FaultOptions& faults, uint32_t seed, bool trace)
        : m_faults(faults, seed), m_trace(trace), m_start(Clock::now()) {}

    void addDevice(Device d) { m_devices.push_back(std::move(d)); }
    std::vector<Device>& devices() { return m_devices; }
    void setForeignSocket(int fd, const sockaddr_in& a) {
        m_foreignFd = fd;
        m_foreignAddress = a;
    }
    qztsim::PcapWriter& capture() { return m_capture; }
    void setPassTraffic(qztsim::PassTraffic* traffic) { m_passes = traffic; }
    qztsim::BoardFile& boardFile() { return m_boardFile; }

    void run(long durationSeconds);

private:
    void receive(Device& d);
    void answer(Device& d, const sockaddr_in& to, uint8_t command, Bytes bytes);
    void flushDue();
    void traceLine(const std::string& device, const std::string& text);
    // The address a datagram sent on `fd` leaves from (for the capture).
    const sockaddr_in& sourceOf(int fd) const {
        for (const auto& d : m_devices) {
            if (d.fd == fd) {
                return d.address;
            }
        }
        // A socket that belongs to no device is taken for the foreign one, since answer() chooses
        // between these two kinds.
        return m_foreignAddress;
    }

    qztsim::FaultInjector m_faults;
    bool m_trace;
    Clock::time_point m_start;
    std::vector<Device> m_devices;
    std::vector<PendingSend> m_pending;
    int m_foreignFd = -1;
    sockaddr_in m_foreignAddress{};
    qztsim::PcapWriter m_capture;
    qztsim::PassTraffic* m_passes = nullptr;
    qztsim::BoardFile m_boardFile;
};

void Simulator::traceLine(const std::string& device, const std::string& text) {
    if (!m_trace) {
        return;
    }
    // Seconds since the Simulator was built, the same starting point that --duration counts from.
    double t = std::chrono::duration<double>(Clock::now() - m_start).count();
    std::fprintf(stderr, "[%9.3f] %s %s\n", t, device.c_str(), text.c_str());
    std::fflush(stderr);
}

// Each pass waits for input or the next due time, serves the readable sockets, sends what is due
// and lets the pass traffic save. A duration of 0 means no end time.
void Simulator::run(long durationSeconds) {
    const Clock::time_point end = durationSeconds > 0
                                      ? m_start + std::chrono::seconds(durationSeconds)
                                      : Clock::time_point::max();
    std::vector<pollfd> fds;
    // fds[i] belongs to m_devices[i]. The list is built once, so a device added or removed during
    // the loop would break the pairing.
    for (auto& d : m_devices) {
        fds.push_back(pollfd{d.fd, POLLIN, 0});
    }
    while (!g_stop && Clock::now() < end) {
        // Upper bound of the wait in milliseconds, which also bounds how late the end time is
        // noticed. With pass traffic, tick() does its work here and its result takes the place of
        // the 100.
        int waitMs = m_passes ? m_passes->tick() : 100;
        for (auto& p : m_pending) {
            auto ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(p.due - Clock::now()).count();
            // Shortens the wait to the nearest due answer. With a bound of 100, an answer due in
            // 30 ms gives 30, and one overdue by 4 ms gives 0 rather than -4, which poll() would
            // take as an endless wait.
            waitMs = static_cast<int>(std::max<long long>(0, std::min<long long>(waitMs, ms)));
        }
        int n = poll(fds.data(), fds.size(), waitMs);
        if (n > 0) {
            for (size_t i = 0; i < fds.size(); ++i) {
                if (fds[i].revents & POLLIN) {
                    receive(m_devices[i]);
                }
            }
        }
        // Runs after a timeout or an interrupted poll() as well, because a delayed answer becomes
        // due without any socket being readable.
        flushDue();
        if (m_passes) {
            m_passes->saveIfChanged();
        }
    }
}

void Simulator::receive(Device& d) {
    // Bounded: a burst of datagrams is served in slices of 64.
    for (int i = 0; i < 64; ++i) {
        uint8_t buffer[4096];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t got =
            recvfrom(d.fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &len);
        // Ends the slice when no datagram is left or the read fails. An empty datagram gives 0
        // instead and goes on to the parser, which turns it down like any other non-frame. When 64
        // were read and more wait, the next poll() returns at once, after flushDue() has had its
        // turn.
        if (got < 0) {
            return;
        }
        Bytes datagram(buffer, buffer + got);
        // Recorded before any check, so the capture also holds datagrams that are ignored below or
        // lost to a fault.
        m_capture.write(from, d.address, datagram.data(), datagram.size());
        traceLine(d.name,
                  "<  " + qzttools::toHex(datagram, true) + "  (from " + addressText(from) + ")");
        std::string note;
        // Traces the device's note on the frame, then sends `bytes` as the answer.
        auto reply = [&](uint8_t command, Bytes bytes) {
            if (!note.empty()) {
                traceLine(d.name, "   " + note);
            }
            answer(d, from, command, std::move(bytes));
        };
        if (d.controller) {
            qztsim::CommandFrame frame;
            if (!qztsim::parseCommandFrame(datagram, frame)) {
                traceLine(d.name, "   not a command frame, ignored");
                continue;
            }
            // Decided before handle() runs, so a lost request changes nothing in the controller.
            // This differs from a dropped answer, where the command has already taken effect. It
            // comes after parsing because the choice depends on the command code.
            if (m_faults.loseRequest(frame.command)) {
                traceLine(d.name, "   fault: frame lost on its way in");
                continue;
            }
            reply(frame.command, d.controller->handle(frame, note));
        } else {
            qztsim::LedFrame frame;
            if (!qztsim::parseLedFrame(datagram, frame)) {
                traceLine(d.name, "   not an LED frame, ignored");
                continue;
            }
            // Stations are matched exactly, and a frame for another one gets no answer at all, not
            // even a refusal.
            if (frame.address != d.led->address()) {
                traceLine(d.name,
                          "   frame for station " + std::to_string(frame.address) + ", ignored");
                continue;
            }
            reply(frame.command, d.led->handle(frame, note));
            // Called for refused commands too, and whatever happens to the answer: a dropped
            // answer does not undo what the board now shows.
            m_boardFile.update();
        }
    }
}

// Turns one answer into zero, one or two entries of m_pending. The order of the steps counts: the
// kind is changed before the copy is made, and the copy before the split, so the faults combine.
void Simulator::answer(Device& d, const sockaddr_in& to, uint8_t command, Bytes bytes) {
    qztsim::FaultPlan plan = m_faults.plan(command, d.controller != nullptr);
    if (plan.any()) {
        traceLine(d.name, "   fault: " + plan.describe());
    }
    if (plan.drop) {
        return;
    }
    if (plan.badKind) {
        // Changed ahead of the gluing below, so both copies carry the altered kind.
        bytes[1] = 0x06;
    }
    if (plan.glue) {
        Bytes twice = bytes;
        twice.insert(twice.end(), bytes.begin(), bytes.end());
        bytes = std::move(twice);
    }
    // Without a foreign socket the answer leaves from the device's own. main() opens that socket
    // when the share is above 0.
    int fd = plan.foreign && m_foreignFd >= 0 ? m_foreignFd : d.fd;
    Clock::time_point due = Clock::now() + std::chrono::milliseconds(plan.delayMs);
    if (plan.split && bytes.size() >= 2) {
        // The first part gets the smaller half: a 3-byte answer goes out as 1 and 2 bytes. If it
        // was glued as well, its 6 bytes split into 3 and 3, so each datagram is one whole answer.
        size_t half = bytes.size() / 2;
        m_pending.push_back(
            PendingSend{due, fd, to, Bytes(bytes.begin(), bytes.begin() + half), d.name});
        // The gap is added to the delay: with a delay of 100 ms and a gap of 5, the parts are due
        // after 100 and 105 ms.
        due += std::chrono::milliseconds(m_faults.options().splitGapMs);
        bytes.erase(bytes.begin(), bytes.begin() + half);
    }
    m_pending.push_back(PendingSend{due, fd, to, std::move(bytes), d.name});
    // Sends an answer without delay right away instead of after the rest of the slice in
    // receive().
    flushDue();
}

void Simulator::flushDue() {
    auto now = Clock::now();
    // Sends in the order they were planned; the parts of a split answer keep
    // their order because the second is never due before the first.
    for (auto it = m_pending.begin(); it != m_pending.end();) {
        // Entries are not sorted by due time: a second half may wait while a later answer behind
        // it is already due. The scan therefore goes on past an entry that is not due instead of
        // stopping there.
        if (it->due > now) {
            ++it;
            continue;
        }
        sendto(it->fd, it->bytes.data(), it->bytes.size(), 0,
               reinterpret_cast<const sockaddr*>(&it->to), sizeof it->to);
        // Answers are captured when they are sent, so delays and split gaps show in the capture
        // and dropped answers do not appear.
        m_capture.write(sourceOf(it->fd), it->to, it->bytes.data(), it->bytes.size());
        traceLine(it->device, ">  " + qzttools::toHex(it->bytes, true) +
                                  (it->fd == m_foreignFd ? "  (from the foreign address)" : ""));
        it = m_pending.erase(it);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string bindIp = "127.0.0.1";
    std::string foreignIp = "127.0.0.2";
    std::vector<int> controllerPorts;
    std::vector<std::pair<int, int>> ledPorts;
    long duration = 0;
    long seed = 1;
    bool trace = false;
    std::string pcapPath;
    std::string boardsPath;
    qztsim::FaultOptions faults;
    qztsim::PassOptions passOptions;

    for (int i = 1; i < argc; ++i) {
        std::string opt = argv[i];
        // Takes the next argument, whatever it looks like, and moves `i` past it so the loop does
        // not read it as an option. It must be called once per value.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                usageError("missing value after " + opt);
            }
            return argv[++i];
        };
        if (opt == "--help" || opt == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (opt == "--version") {
            std::printf("qztsim %s (qztsdk %s)\n", QZT_VERSION_STRING, QZT_VERSION_STRING);
            return 0;
        } else if (opt == "--controller") {
            controllerPorts.push_back(static_cast<int>(toLong(value(), 0, 65535, "port")));
        } else if (opt == "--led") {
            std::string v = value();
            // "9000" gives port 9000 and address 1; "9000:7" gives address 7. With no colon,
            // substr(0, npos) is the whole text. "9000:" ends in a usage error, because toLong()
            // refuses the empty address.
            size_t colon = v.find(':');
            int port = static_cast<int>(toLong(v.substr(0, colon), 0, 65535, "port"));
            int addr = colon == std::string::npos
                           ? 1
                           : static_cast<int>(toLong(v.substr(colon + 1), 0, 255, "address"));
            ledPorts.emplace_back(port, addr);
        } else if (opt == "--bind") {
            bindIp = value();
        } else if (opt == "--duration") {
            duration = toLong(value(), 1, 86400, "duration");
        } else if (opt == "--trace") {
            trace = true;
        } else if (opt == "--pcap") {
            pcapPath = value();
        } else if (opt == "--boards") {
            boardsPath = value();
        } else if (opt == "--seed") {
            seed = toLong(value(), 0, 0xFFFFFFFFL, "seed");
        } else if (opt == "--drop") {
            faults.drop = toShare(value());
        } else if (opt == "--drop-request") {
            faults.dropRequest = toShare(value());
        } else if (opt == "--delay") {
            faults.delayMs = static_cast<int>(toLong(value(), 0, 60000, "delay"));
        } else if (opt == "--split") {
            faults.split = toShare(value());
        } else if (opt == "--split-gap") {
            faults.splitGapMs = static_cast<int>(toLong(value(), 0, 1000, "gap"));
        } else if (opt == "--glue") {
            faults.glue = toShare(value());
        } else if (opt == "--bad-kind") {
            faults.badKind = toShare(value());
        } else if (opt == "--foreign") {
            faults.foreign = toShare(value());
        } else if (opt == "--foreign-address") {
            foreignIp = value();
        } else if (opt == "--fault-command") {
            std::string v = value();
            char* end = nullptr;
            // Read in base 16, unlike the other numbers, so "31" and "0x31" both mean command
            // 0x31. Repeated codes merge in the set.
            long code = std::strtol(v.c_str(), &end, 16);
            if (v.empty() || *end != '\0' || code < 0 || code > 255) {
                usageError("bad command code (hex): " + v);
            }
            faults.commands.insert(static_cast<uint8_t>(code));
        } else if (opt == "--fault-limit") {
            faults.limit = toLong(value(), 0, 1000000000L, "limit");
        } else if (qztsim::parsePassOption(opt, value, usageError, passOptions)) {
        } else {
            usageError("unknown option " + opt);
        }
    }
    if (controllerPorts.empty() && ledPorts.empty()) {
        usageError("no device given");
    }

    Simulator sim(faults, static_cast<uint32_t>(seed), trace);
    if (!pcapPath.empty() && !sim.capture().open(pcapPath)) {
        std::fprintf(stderr, "qztsim: cannot write %s: %s\n", pcapPath.c_str(),
                     std::strerror(errno));
        return 1;
    }
    for (int port : controllerPorts) {
        Device d;
        if (!bindDevice(d, "controller", bindIp, port)) {
            return 1;
        }
        d.controller = std::make_unique<qztsim::Controller>();
        sim.addDevice(std::move(d));
    }
    for (auto [port, addr] : ledPorts) {
        Device d;
        if (!bindDevice(d, "led", bindIp, port)) {
            return 1;
        }
        d.led = std::make_unique<qztsim::LedBoard>(static_cast<uint8_t>(addr));
        sim.addDevice(std::move(d));
    }
    // Bound to a free port of its own, so foreign answers differ from the device's in port as well
    // as in address.
    if (faults.foreign > 0) {
        sockaddr_in foreignAddress{};
        int fd = openSocket(foreignIp, 0, foreignAddress);
        if (fd < 0) {
            std::fprintf(stderr, "qztsim: cannot bind the foreign address %s: %s\n",
                         foreignIp.c_str(), std::strerror(errno));
            return 1;
        }
        sim.setForeignSocket(fd, foreignAddress);
    }

    // Done once all devices are bound, so the ports listed are the real ones even where PORT 0 was
    // given. The pointers lead to boards owned by the Simulator's devices, which must stay in
    // place while the file is in use.
    if (!boardsPath.empty()) {
        std::vector<std::pair<int, const qztsim::LedBoard*>> boards;
        for (auto& d : sim.devices()) {
            if (d.led) {
                boards.emplace_back(ntohs(d.address.sin_port), d.led.get());
            }
        }
        if (!sim.boardFile().open(boardsPath, boards)) {
            std::fprintf(stderr, "qztsim: cannot write %s: %s\n", boardsPath.c_str(),
                         std::strerror(errno));
            return 1;
        }
    }

    qztsim::PassTraffic passTraffic;
    // Without any pass option the Simulator keeps a null pointer, and run() then skips tick() and
    // saveIfChanged().
    if (passOptions.any()) {
        std::vector<std::pair<int, qztsim::Controller*>> controllers;
        for (auto& d : sim.devices()) {
            if (d.controller) {
                controllers.emplace_back(ntohs(d.address.sin_port), d.controller.get());
            }
        }
        std::string error;
        if (!passTraffic.start(passOptions, static_cast<uint32_t>(seed), controllers, error)) {
            std::fprintf(stderr, "qztsim: %s\n", error.c_str());
            return 1;
        }
        sim.setPassTraffic(&passTraffic);
    }

    // No handler restarts poll(): a signal makes it return early with -1, and the loop then sees
    // g_stop without waiting out its time.
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // Otherwise a reader that closes the pipe on stdout or stderr would end the simulator at its
    // next line of output.
    std::signal(SIGPIPE, SIG_IGN);

    for (auto& d : sim.devices()) {
        if (d.led) {
            std::printf("%s address %d\n", d.name.c_str(), d.led->address());
        } else {
            std::printf("%s\n", d.name.c_str());
        }
    }
    // Printed after the sockets are bound and the files and signal handlers are set up, so a
    // script that waits for this line can send at once; the system queues datagrams that arrive
    // before run() reads them. The flush is needed because stdout is buffered when it goes to a
    // pipe.
    std::printf("ready\n");
    std::fflush(stdout);

    sim.run(duration);
    for (auto& d : sim.devices()) {
        ::close(d.fd);
    }
    return 0;
}
