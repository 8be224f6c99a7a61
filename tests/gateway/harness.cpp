/*
 * Runs the real programs as child processes and gives tests the means to steer and observe them.
 * Simulator, Qztd and Broker each hold a Child, which sends the program's output to files in a
 * TempDir. None of them trusts a fork as a sign of readiness: they poll, through waitUntil, the
 * program's output or its port, and throw with its log when it does not come up. Ports are learnt
 * from that output, except the broker's, which is picked beforehand. MqttClient collects messages
 * on the mosquitto library's thread, so its state is shared under a mutex.
 */
#include "harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace gwtest {

// Polls every 20 ms and asks once more after the deadline, so a condition that came true during
// the last sleep still counts, and `done` runs at least once even with a limit of zero.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    return done();
}

// A file that cannot be opened reads as "", which lets callers poll for output before the program
// has created it.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
}

// Binding to port 0 makes the kernel choose a port, which getsockname then reads back. The socket
// is closed before returning, so the port is not reserved and should be put to use soon.
int freePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

TempDir::TempDir() {
    std::string pattern = std::filesystem::temp_directory_path().string() + "/qztgw.XXXXXX";
    // mkdtemp replaces the X's in place, so it needs a writable buffer that ends in a null byte.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    m_path = name.data();
}

// Binds to `source` before connecting, so the peer sees that address as the client's; the source
// port stays 0 for the kernel to choose. The caller owns the returned descriptor and must close
// it; -1 means that the bind or the connect failed.
int connectFrom(const std::string& source, int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // The error_code overload reports failure without throwing, which a destructor must not do.
    std::filesystem::remove_all(m_path, ignored);
}

// Both files are opened for appending: a restarted program adds to its earlier output, and `out`
// and `err` may name the same file without overwriting each other. argv[0] must be a path, since
// execv does not search PATH. Start again only after the previous process has ended, because m_pid
// is replaced.
void Child::start(const std::vector<std::string>& argv, const std::string& out,
                  const std::string& err) {
    pid_t pid = fork();
    if (pid == 0) {
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(o, 1);
        dup2(e, 2);
        std::vector<char*> args;
        for (const auto& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        execv(args[0], args.data());
        // Reached only when execv fails. _exit leaves without running the test process's exit
        // handlers or flushing its copied buffers, and 127 is the shell's status for a command not
        // found.
        _exit(127);
    }
    m_pid = pid;
    m_status = -1;
}

// Also reaps the process: the first call after it ends stores its status and clears m_pid, so that
// a later signal cannot hit a reused pid. An exit code of 3 gives 3, death by a signal gives -1.
bool Child::running() {
    if (m_pid <= 0) {
        return false;
    }
    int status = 0;
    if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        m_pid = -1;
        return false;
    }
    return true;
}

// For a process that has already ended this just returns the stored status, so it also serves to
// fetch an exit code. Otherwise SIGTERM gets `grace` to work before SIGKILL, and a killed process
// reports -1.
int Child::stop(std::chrono::milliseconds grace) {
    if (!running()) {
        return m_status;
    }
    kill(m_pid, SIGTERM);
    if (!waitUntil([this] { return !running(); }, grace)) {
        kill9();
    }
    return m_status;
}

void Child::kill9() {
    if (m_pid <= 0) {
        return;
    }
    kill(m_pid, SIGKILL);
    int status = 0;
    // Blocks until the process is gone, so its ports and files are released when this returns.
    waitpid(m_pid, &status, 0);
    m_pid = -1;
    m_status = -1;
}

Simulator::Simulator(const TempDir& dir, std::vector<std::string> extra) {
    // Numbers the output files, so several simulators can share one directory without reading each
    // other's ports.
    static int count = 0;
    const std::string base = dir.file("sim" + std::to_string(count++));
    m_err = base + ".err";
    std::vector<std::string> argv = {QZTSIM_PATH, "--controller", "0",   "--led",
                                     "0",         "--duration",   "300", "--trace"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    m_child.start(argv, base + ".out", m_err);
    const std::string out = base + ".out";
    // The ports are parsed only after "ready" has appeared, from a fresh read of the file.
    if (!waitUntil([&] { return readFile(out).find("ready\n") != std::string::npos; }, 5000ms)) {
        throw std::runtime_error("qztsim did not start: " + readFile(m_err));
    }
    std::istringstream lines(readFile(out));
    for (std::string kind, where; lines >> kind;) {
        if (kind == "controller" || kind == "led") {
            lines >> where;
            int port = std::stoi(where.substr(where.rfind(':') + 1));
            if (kind == "controller") {
                m_controllers.push_back(port);
            } else {
                m_led = port;
            }
        }
        // Drops the rest of the line, so that the next word read is again the first of a line.
        std::string rest;
        std::getline(lines, rest);
    }
}

Qztd::Qztd(const TempDir& dir, const std::string& config, const std::string& name) {
    m_config = dir.file(name + ".toml");
    m_out = dir.file(name + ".out");
    m_err = dir.file(name + ".err");
    writeFile(m_config, config);
    start();
}

void Qztd::start() {
    ++m_starts;
    // The log is appended to across restarts. Searching only from this offset keeps a restart from
    // matching the address that an earlier run announced.
    const size_t logStart = readFile(m_err).size();
    m_child.start({QZTD_PATH, "run", "--config", m_config}, m_out, m_err);
    // Without an HTTP section there is no address to wait for, so this returns while the program
    // may still be starting.
    if (readFile(m_config).find("[http]") == std::string::npos) {
        return;
    }
    // The nth start writes the nth "serving" line.
    static const std::regex serving(R"(on https?://127\.0\.0\.1:([0-9]+)/)");
    std::smatch m;
    bool up = waitUntil(
        [&] {
            std::string text = readFile(m_err).substr(logStart);
            if (std::regex_search(text, m, serving)) {
                m_port = std::stoi(m[1]);
                return true;
            }
            // An early exit ends the wait too, instead of using up the ten seconds.
            return !m_child.running();
        },
        10000ms);
    if (!up || m_port == 0) {
        throw std::runtime_error("qztd did not serve: " + readFile(m_err));
    }
}

// Names the lanes lane-0 onwards, lane i on the simulator's controller i, so the simulator needs
// at least `lanes` controllers.
std::string lanesConfig(const TempDir& dir, const Simulator& sim, int lanes) {
    std::ostringstream config;
    config << "[store]\nurl = \"sqlite://" << dir.file("records.db") << "\"\n";
    for (int i = 0; i < lanes; ++i) {
        config << "[[device]]\nname = \"lane-" << i
               << "\"\naddress = \"127.0.0.1\"\nport = " << sim.controllerPort(i)
               << "\npoll_ms = 100\n";
    }
    return config.str();
}

int qztdCheck(const TempDir& dir, const std::string& config, std::string& output) {
    const std::string path = dir.file("check.toml");
    writeFile(path, config);
    Child child;
    child.start({QZTD_PATH, "check", "--config", path}, dir.file("check.out"),
                dir.file("check.err"));
    waitUntil([&] { return !child.running(); }, 10000ms);
    int status = child.stop();
    output = readFile(dir.file("check.out")) + readFile(dir.file("check.err"));
    // Child appends to its output files, so without this a second check in the same directory
    // would return the first one's text as well.
    std::remove(dir.file("check.out").c_str());
    std::remove(dir.file("check.err").c_str());
    return status;
}

// The port is written into the configuration once, so a broker started again listens where its
// clients expect it. An empty `user` means anonymous access; otherwise a password file with that
// single account is created.
Broker::Broker(const TempDir& dir, const std::string& user, const std::string& password) {
    m_port = freePort();
    m_config = dir.file("mosquitto.conf");
    m_log = dir.file("mosquitto.log");
    std::string access = "allow_anonymous true\n";
    if (!user.empty()) {
        const std::string file = dir.file("mosquitto.passwd");
        Child passwd;
        passwd.start({MOSQUITTO_PASSWD_PATH, "-b", "-c", file, user, password},
                     dir.file("passwd.out"), dir.file("passwd.out"));
        waitUntil([&] { return !passwd.running(); }, 10000ms);
        // Started as root, mosquitto drops to its own user, which must
        // still reach the file.
        chmod(dir.path().c_str(), 0711);
        chmod(file.c_str(), 0644);
        access = "allow_anonymous false\npassword_file " + file + "\n";
    }
    writeFile(m_config, "listener " + std::to_string(m_port) + " 127.0.0.1\n" + access +
                            "persistence false\n");
    start();
}

void Broker::start() {
    m_child.start({MOSQUITTO_PATH, "-c", m_config}, m_log, m_log);
    // An accepted TCP connection is the sign of readiness. Each attempt uses a new socket, since
    // one whose connect failed should not be reused.
    bool up = waitUntil(
        [&] {
            int fd = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(m_port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            close(fd);
            return ok;
        },
        5000ms);
    if (!up) {
        throw std::runtime_error("mosquitto did not start: " + readFile(m_log));
    }
}

// The callbacks are set before the loop thread starts, so no event is missed. A connection that
// fails within five seconds does not throw: tests that depend on it check connected().
MqttClient::MqttClient(int port, const std::string& subscription, const std::string& user,
                       const std::string& password)
    : m_subscription(subscription) {
    mosquitto_lib_init();
    m_client = mosquitto_new(nullptr, true, this);
    if (!user.empty()) {
        mosquitto_username_pw_set(m_client, user.c_str(), password.c_str());
    }
    mosquitto_message_callback_set(m_client, &MqttClient::onMessage);
    mosquitto_connect_callback_set(m_client, &MqttClient::onConnect);
    mosquitto_disconnect_callback_set(m_client, &MqttClient::onDisconnect);
    mosquitto_reconnect_delay_set(m_client, 1, 2, false);
    mosquitto_connect_async(m_client, "127.0.0.1", port, 30);
    mosquitto_loop_start(m_client);
    waitUntil([this] { return connected(); }, 5000ms);
}

// The loop thread must have ended before the client is destroyed, as its callbacks use both the
// client and this object.
MqttClient::~MqttClient() {
    mosquitto_disconnect(m_client);
    mosquitto_loop_stop(m_client, true);
    mosquitto_destroy(m_client);
}

void MqttClient::onConnect(mosquitto* client, void* self, int rc) {
    auto* c = static_cast<MqttClient*>(self);
    if (rc == 0) {
        // Subscribing here rather than once in the constructor renews the subscription after each
        // reconnect, because a clean session loses it when the connection drops.
        mosquitto_subscribe(client, nullptr, c->m_subscription.c_str(), 1);
        std::lock_guard<std::mutex> lock(c->m_mutex);
        c->m_connected = true;
    }
}

void MqttClient::onDisconnect(mosquitto*, void* self, int) {
    auto* c = static_cast<MqttClient*>(self);
    std::lock_guard<std::mutex> lock(c->m_mutex);
    c->m_connected = false;
}

void MqttClient::onMessage(mosquitto*, void* self, const mosquitto_message* m) {
    auto* c = static_cast<MqttClient*>(self);
    std::lock_guard<std::mutex> lock(c->m_mutex);
    c->m_messages.push_back(
        {m->topic, std::string(static_cast<const char*>(m->payload), m->payloadlen), m->retain});
}

bool MqttClient::connected() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connected;
}

// Returns a copy made under the lock, so callers can iterate while the library's thread goes on
// adding messages.
std::vector<Message> MqttClient::messages() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_messages;
}

// Compares topics literally, so a wildcard such as "app/#" matches nothing here even when it is
// the subscription.
std::vector<Message> MqttClient::on(const std::string& topic) {
    std::vector<Message> out;
    for (const auto& m : messages()) {
        if (m.topic == topic) {
            out.push_back(m);
        }
    }
    return out;
}

// Sends with QoS 1 and not retained. The call does not wait for the broker's acknowledgement, so
// tests wait for the effect instead.
void MqttClient::publish(const std::string& topic, const std::string& payload) {
    mosquitto_publish(m_client, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                      payload.data(), 1, false);
}

// `sections` comes last and should open with a table header of its own, since TOML would count
// bare keys there as part of the board.
std::string configText(const TempDir& dir, const Simulator& sim, const std::string& sections,
                       const std::string& deviceName) {
    std::ostringstream c;
    c << "[store]\nurl = \"sqlite://" << dir.file("records.db") << "\"\n\n"
      << "[[device]]\nname = \"" << deviceName
      << "\"\naddress = \"127.0.0.1\"\nport = " << sim.controllerPort() << "\npoll_ms = 100\n\n"
      << "[[board]]\nname = \"entry\"\naddress = \"127.0.0.1\"\nport = " << sim.ledPort() << "\n\n"
      << sections;
    return c.str();
}

}  // namespace gwtest
