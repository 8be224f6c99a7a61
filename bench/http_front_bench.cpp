// The HTTP front of qztd under hostile load, against a real qztd and qztsim:
//   HostileLoad/AuthorisedRequest  500 connections that send one header byte
//       every two seconds and 1,000 that send nothing (from other client
//       addresses, each reconnecting when cut) while an authorised client
//       asks GET /api/v1/health: its latency (p50, p99, max).
//   EventStreams/Held  as many event streams as the default max_streams
//       allows, opened from many addresses: how many are held, and the time
//       from the first of them to the last getting the next record.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::string kToken = "bench-token-0123456789";

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

pid_t spawn(const std::vector<std::string>& argv, const std::string& out, const std::string& err) {
    pid_t pid = fork();
    if (pid == 0) {
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(o, 1);
        dup2(e, 2);
        std::vector<char*> args;
        for (const auto& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    return pid;
}

void stopChild(pid_t pid) {
    if (pid <= 0) {
        return;
    }
    kill(pid, SIGTERM);
    for (int i = 0; i < 250; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            return;
        }
        std::this_thread::sleep_for(20ms);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    return done();
}

// qztsim and qztd (SQLite, HTTP with a token) in a folder of their own.
class Service {
public:
    explicit Service(const std::string& passRate) {
        char name[] = "/tmp/qzt-front-bench.XXXXXX";
        m_dir = mkdtemp(name);
        m_sim = spawn(
            {QZT_BENCH_QZTSIM, "--controller", "0", "--duration", "600", "--pass-rate", passRate},
            m_dir + "/sim.out", m_dir + "/sim.err");
        std::smatch m;
        static const std::regex ready(R"(controller [0-9.]+:([0-9]+))");
        const std::string simOut = m_dir + "/sim.out";
        waitFor([&] { return readFile(simOut).find("ready") != std::string::npos; }, 5000ms);
        std::string text = readFile(simOut);
        if (!std::regex_search(text, m, ready)) {
            return;
        }
        std::ofstream(m_dir + "/qztd.toml")
            << "[store]\nurl = \"sqlite://" << m_dir << "/records.db\"\n\n[[device]]\n"
            << "name = \"lane-1\"\naddress = \"127.0.0.1\"\nport = " << m[1] << "\n\n"
            << "[http]\nlisten = \"127.0.0.1:0\"\ntoken = \"" << kToken << "\"\n";
        m_qztd = spawn({QZT_BENCH_QZTD, "run", "--config", m_dir + "/qztd.toml"},
                       m_dir + "/qztd.out", m_dir + "/qztd.err");
        static const std::regex serving(R"(on http://127\.0\.0\.1:([0-9]+)/)");
        const std::string log = m_dir + "/qztd.err";
        waitFor(
            [&] {
                std::string t = readFile(log);
                if (std::regex_search(t, m, serving)) {
                    m_port = std::stoi(m[1]);
                }
                return m_port != 0;
            },
            10000ms);
    }
    ~Service() {
        stopChild(m_qztd);
        stopChild(m_sim);
        std::system(("rm -rf '" + m_dir + "'").c_str());
    }
    int port() const { return m_port; }

private:
    std::string m_dir;
    pid_t m_sim = -1;
    pid_t m_qztd = -1;
    int m_port = 0;
};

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
    int yes = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    return fd;
}

std::string address(int group, int n) {
    return "127." + std::to_string(group) + "." + std::to_string(n / 250) + "." +
           std::to_string(1 + n % 250);
}

// Whether the server closed the connection (without waiting).
bool closedByServer(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) {
        return false;
    }
    char buffer[1024];
    return ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) <= 0;
}

void raiseFileLimit() {
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
}

// One authorised GET on a fresh connection: the milliseconds to its answer.
double authorisedRequestMillis(int port) {
    const auto begun = Clock::now();
    int fd = connectFrom("127.0.0.1", port);
    if (fd < 0) {
        return -1;
    }
    const std::string request =
        "GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Authorization: Bearer " +
        kToken + "\r\nConnection: close\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    char buffer[4096];
    while (answer.find("\r\n\r\n") == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) {
            break;
        }
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            break;
        }
        answer.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    if (answer.rfind("HTTP/1.1 ", 0) != 0) {
        return -1;
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - begun).count();
}

void HostileLoad(benchmark::State& state) {
    raiseFileLimit();
    signal(SIGPIPE, SIG_IGN);
    Service service("1");
    const int port = service.port();
    if (port == 0) {
        state.SkipWithError("qztd did not start");
        return;
    }
    constexpr int kDrips = 500;
    constexpr int kIdle = 1000;
    // 25 connections per address, under the default cap of 32.
    std::vector<int> drips(kDrips, -1);
    std::vector<int> idle(kIdle, -1);
    std::vector<size_t> dripped(kDrips, 0);
    const std::string head = "GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    std::atomic<bool> done{false};
    std::atomic<long> reconnects{0};
    std::thread load([&] {
        auto nextByte = Clock::now();
        while (!done) {
            for (int i = 0; i < kIdle; ++i) {
                if (idle[i] < 0 || closedByServer(idle[i])) {
                    if (idle[i] >= 0) {
                        ::close(idle[i]);
                        ++reconnects;
                    }
                    idle[i] = connectFrom(address(20, i / 25), port);
                }
            }
            const bool byteDue = Clock::now() >= nextByte;
            for (int i = 0; i < kDrips; ++i) {
                if (drips[i] < 0 || closedByServer(drips[i])) {
                    if (drips[i] >= 0) {
                        ::close(drips[i]);
                        ++reconnects;
                    }
                    drips[i] = connectFrom(address(10, i / 25), port);
                    dripped[i] = 0;
                }
                if (byteDue && drips[i] >= 0) {
                    ::send(drips[i], head.data() + dripped[i] % head.size(), 1, MSG_NOSIGNAL);
                    ++dripped[i];
                }
            }
            if (byteDue) {
                nextByte += 2s;
            }
            std::this_thread::sleep_for(100ms);
        }
    });
    std::this_thread::sleep_for(3s);  // all connected and dripping
    std::vector<double> millis;
    for (auto _ : state) {
        const auto end = Clock::now() + 20s;
        while (Clock::now() < end) {
            double ms = authorisedRequestMillis(port);
            millis.push_back(ms < 0 ? 1e9 : ms);
            std::this_thread::sleep_for(100ms);
        }
    }
    done = true;
    load.join();
    for (int fd : drips) {
        ::close(fd);
    }
    for (int fd : idle) {
        ::close(fd);
    }
    std::sort(millis.begin(), millis.end());
    state.counters["requests"] = static_cast<double>(millis.size());
    state.counters["p50_ms"] = millis[millis.size() / 2];
    state.counters["p99_ms"] = millis[millis.size() * 99 / 100];
    state.counters["max_ms"] = millis.back();
    state.counters["reconnects"] = static_cast<double>(reconnects);
}
BENCHMARK(HostileLoad)
    ->Name("HostileLoad/AuthorisedRequest")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void EventStreams(benchmark::State& state) {
    raiseFileLimit();
    signal(SIGPIPE, SIG_IGN);
    Service service("0.5");
    const int port = service.port();
    if (port == 0) {
        state.SkipWithError("qztd did not start");
        return;
    }
    constexpr int kStreams = 1024;  // the default max_streams
    std::vector<int> streams;
    std::vector<std::string> seen;
    const std::string request =
        "GET /api/v1/records/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Authorization: Bearer " +
        kToken + "\r\n\r\n";
    for (auto _ : state) {
        for (int i = 0; i < kStreams; ++i) {
            int fd = connectFrom(address(30, i / 30), port);
            if (fd >= 0) {
                ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
                streams.push_back(fd);
            }
        }
        seen.assign(streams.size(), "");
        auto readAll = [&](const std::string& what) {
            size_t n = 0;
            for (size_t i = 0; i < streams.size(); ++i) {
                char buffer[8192];
                ssize_t got;
                while ((got = ::recv(streams[i], buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
                    seen[i].append(buffer, static_cast<size_t>(got));
                }
                n += seen[i].find(what) != std::string::npos ? 1 : 0;
            }
            return n;
        };
        size_t held = 0;
        waitFor([&] { return (held = readAll("retry:")) == streams.size(); }, 10000ms);
        const double healthMs = authorisedRequestMillis(port);
        for (auto& s : seen) {
            s.clear();
        }
        // From the first stream that has the next record to the last one.
        size_t fed = 0;
        waitFor([&] { return (fed = readAll("event: record")) > 0; }, 10000ms);
        const auto begun = Clock::now();
        waitFor([&] { return (fed = readAll("event: record")) == held; }, 10000ms);
        state.counters["streams_held"] = static_cast<double>(held);
        state.counters["streams_fed"] = static_cast<double>(fed);
        state.counters["fan_out_ms"] =
            std::chrono::duration<double, std::milli>(Clock::now() - begun).count();
        state.counters["health_ms"] = healthMs;
    }
    for (int fd : streams) {
        ::close(fd);
    }
}
BENCHMARK(EventStreams)->Name("EventStreams/Held")->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
