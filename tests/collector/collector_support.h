// Real parts for the collector tests: the simulator and a throwaway
// PostgreSQL server as child processes, stopped by their PIDs, and readers of
// the simulator's journal and of an SQLite store.
#ifndef QZT_TESTS_COLLECTOR_SUPPORT_H
#define QZT_TESTS_COLLECTOR_SUPPORT_H

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace qzttest {

// A fresh directory under /tmp, removed with everything in it at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return m_path; }
    std::string file(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// Starts `argv` with stdout into `outFile` and stderr into `errFile`
// ("" keeps the test's own).  -1 on failure.
pid_t spawnProcess(const std::vector<std::string>& argv, const std::string& outFile,
                   const std::string& errFile, const std::string& cwd = "");
// Sends `sig` and waits up to `timeout` for the exit; SIGKILL after that.
// Returns the exit status (WEXITSTATUS) or -1 when it did not exit by itself.
int stopProcess(pid_t pid, int sig, std::chrono::milliseconds timeout);

// qztsim with `controllers` controllers (ports chosen by it, or the given ones).
class SimProcess {
public:
    SimProcess(const std::vector<std::string>& options, int controllers,
               const std::vector<int>& ports = {});
    ~SimProcess();
    const std::vector<int>& ports() const { return m_ports; }
    bool ready() const { return !m_ports.empty(); }
    // SIGTERM and wait; true when it exited cleanly.
    bool stop();

private:
    pid_t m_pid = -1;
    TempDir m_dir;
    std::vector<int> m_ports;
};

// qzt_udp_relay (udp_relay.cpp) in front of the given controller ports, with
// its fault options ("--down-dup", "0.3", ...).  ports() are the ports to
// talk to, in the order of `targets`.
class RelayProcess {
public:
    RelayProcess(const std::vector<int>& targets, const std::vector<std::string>& options);
    ~RelayProcess();
    const std::vector<int>& ports() const { return m_ports; }
    bool ready() const { return !m_ports.empty(); }
    // SIGTERM and wait; the relay's counts ("up passed N dropped N doubled N",
    // then the same for "down").
    std::string stop();

private:
    pid_t m_pid = -1;
    TempDir m_dir;
    std::vector<int> m_ports;
};

// Records in a controller's queue, read with the library (-1 when it did not answer).
int recordCount(int port);

// The journal: per controller port the record texts in creation order.
std::map<int, std::vector<std::string>> readJournal(const std::string& path);
// The store: per device the payloads in id order.
std::map<std::string, std::vector<std::string>> readSqliteStore(const std::string& path);

// A PostgreSQL cluster in a temporary folder on a free loopback port, run as
// an unprivileged user when the test runs as root.
class PgServer {
public:
    PgServer();
    ~PgServer();
    bool running() const { return m_pid > 0; }
    const std::string& error() const { return m_error; }
    std::string url() const;
    bool start();
    void stop();  // fast shutdown by the postmaster's PID
    // SIGSTOP (true) or SIGCONT (false) to the postmaster and all its
    // processes: a server that keeps its connections but never answers.
    void freeze(bool stopped);

private:
    bool run(const std::vector<std::string>& argv);
    std::string m_bin;
    std::string m_dir;
    int m_port = 0;
    pid_t m_pid = -1;
    std::string m_error;
    bool m_asNobody = false;
};

// Per device the payloads of a PostgreSQL store, in id order.
std::map<std::string, std::vector<std::string>> readPgStore(const std::string& url);

int freeLoopbackPort();

}  // namespace qzttest

#endif  // QZT_TESTS_COLLECTOR_SUPPORT_H
