// Real parts for the gateway's tests: qztsim, qztd and a mosquitto broker,
// each a child process on loopback, stopped by its pid, with every wait
// bounded in time.
#ifndef QZT_TESTS_GATEWAY_HARNESS_H
#define QZT_TESTS_GATEWAY_HARNESS_H

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

struct mosquitto;
struct mosquitto_message;

namespace gwtest {

using namespace std::chrono_literals;

// Polls `done` every 20 ms until it holds or `limit` passes.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& text);
// A port that was free a moment ago (bound to 127.0.0.1 and released).
int freePort();
// A TCP connection to 127.0.0.1:`port` from the loopback address `source`
// (any of 127.0.0.0/8); -1 when it cannot be made.
int connectFrom(const std::string& source, int port);

// A fresh temporary folder, removed with the object.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return m_path; }
    std::string file(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

class Child {
public:
    Child() = default;
    ~Child() { stop(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // stdout and stderr go to the two files.
    void start(const std::vector<std::string>& argv, const std::string& out,
               const std::string& err);
    // SIGTERM, then SIGKILL after `grace`; returns the exit status (-1 when killed).
    int stop(std::chrono::milliseconds grace = 5000ms);
    void kill9();
    bool running();
    pid_t pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
    int m_status = -1;
};

// qztsim with one controller and one LED board (more with extra arguments).
class Simulator {
public:
    explicit Simulator(const TempDir& dir, std::vector<std::string> extra = {});
    int controllerPort(size_t i = 0) const { return m_controllers.at(i); }
    int ledPort() const { return m_led; }
    // The trace so far (stderr of --trace).
    std::string trace() const { return readFile(m_err); }
    Child& process() { return m_child; }

private:
    Child m_child;
    std::string m_err;
    std::vector<int> m_controllers;
    int m_led = 0;
};

// qztd run with the given configuration text; waits for its HTTP port when
// the configuration has [http] (listen on port 0: the port is read from the log).
class Qztd {
public:
    Qztd(const TempDir& dir, const std::string& config, const std::string& name = "qztd");
    // Starts (again) with the same configuration and store.
    void start();
    int stop() { return m_child.stop(); }
    void kill9() { m_child.kill9(); }
    int httpPort() const { return m_port; }
    pid_t pid() const { return m_child.pid(); }
    std::string log() const { return readFile(m_err); }
    const std::string& configPath() const { return m_config; }

private:
    Child m_child;
    std::string m_config;
    std::string m_out;
    std::string m_err;
    int m_port = 0;
    int m_starts = 0;
};

// The [store] section of an SQLite store in `dir` and one [[device]]
// "lane-I" (poll_ms 100) per controller I < `lanes` of `sim`.
std::string lanesConfig(const TempDir& dir, const Simulator& sim, int lanes);

// Runs `qztd check --config FILE`; returns the exit status and the output.
int qztdCheck(const TempDir& dir, const std::string& config, std::string& output);

// A mosquitto broker on a free loopback port, without persistence.
class Broker {
public:
    // With a user, anonymous clients are refused and only that user and
    // password are accepted.
    explicit Broker(const TempDir& dir, const std::string& user = "",
                    const std::string& password = "");
    void start();
    void kill9() { m_child.kill9(); }
    int port() const { return m_port; }

private:
    Child m_child;
    std::string m_config;
    std::string m_log;
    int m_port = 0;
};

struct Message {
    std::string topic;
    std::string payload;
    bool retained = false;
};

// A test's own MQTT client: subscribes and remembers every message.
class MqttClient {
public:
    MqttClient(int port, const std::string& subscription, const std::string& user = "",
               const std::string& password = "");
    ~MqttClient();
    std::vector<Message> messages();
    std::vector<Message> on(const std::string& topic);
    void publish(const std::string& topic, const std::string& payload);
    bool connected();

private:
    static void onMessage(mosquitto*, void*, const mosquitto_message*);
    static void onConnect(mosquitto*, void*, int);
    static void onDisconnect(mosquitto*, void*, int);
    mosquitto* m_client = nullptr;
    std::string m_subscription;
    std::mutex m_mutex;
    std::vector<Message> m_messages;
    bool m_connected = false;
};

// The configuration of one controller, one board and the sections given.
std::string configText(const TempDir& dir, const Simulator& sim, const std::string& sections,
                       const std::string& deviceName = "lane-1");

}  // namespace gwtest

#endif  // QZT_TESTS_GATEWAY_HARNESS_H
