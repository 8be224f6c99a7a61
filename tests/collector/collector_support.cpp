/*
 * Starts the programs the collector tests run against, waits until they can be used, and reads
 * back what was recorded. The simulator and the relay are launched through spawnProcess with their
 * output in a temporary folder; their constructors poll that output for a "ready" line and take
 * the ports from the lines before it. The PostgreSQL server is instead set up by commands that
 * must finish one after the other, and is then known only by the PID it wrote to its data folder.
 * The readers turn the journal and the stores into maps of ordered lists, which tests can compare
 * directly.
 */
#include "collector_support.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <glob.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <qztsdk/UdpTunnel.h>
#include <qztsdk/VokUdpObj.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace qzttest {

using Clock = std::chrono::steady_clock;

namespace {

// Works from the bottom up, because rmdir removes only an empty folder.
void removeTree(const std::string& path) {
    DIR* d = opendir(path.c_str());
    if (d != nullptr) {
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            // Following these two entries would recurse into the same folder without end, or climb
            // into its parent.
            if (name == "." || name == "..") {
                continue;
            }
            std::string full = path + "/" + name;
            struct stat st {};
            // lstat does not follow symbolic links, so a link to a folder is itself unlinked and
            // the folder it points to keeps its contents.
            if (lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
                removeTree(full);
            } else {
                unlink(full.c_str());
            }
        }
        closedir(d);
    }
    rmdir(path.c_str());
}

// "" when the file cannot be read; a /proc file of a process that ends
// while it is read fails with an error the stream throws.
std::string readFile(const std::string& path) {
    try {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    } catch (const std::exception&) {
        return "";
    }
}

}  // namespace

TempDir::TempDir() {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array. If
    // it fails, the path falls back to /tmp itself, which the destructor recognises and leaves
    // alone.
    char name[] = "/tmp/qztd-test.XXXXXX";
    m_path = mkdtemp(name) ? name : "/tmp";
}

TempDir::~TempDir() {
    if (m_path != "/tmp") {
        removeTree(m_path);
    }
}

pid_t spawnProcess(const std::vector<std::string>& argv, const std::string& outFile,
                   const std::string& errFile, const std::string& cwd) {
    pid_t pid = fork();
    if (pid == 0) {
        // The folder is changed in the child only, so the test's own working directory stays as it
        // was. Exit code 126 marks a failure here and 127 a failed execv. _exit skips the exit
        // handlers and stdio buffers that the child copied from the test.
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) {
            _exit(126);
        }
        if (!outFile.empty()) {
            // Append mode lets both streams go to one file, as PgServer::run does with cmd.log:
            // each write goes to the current end, so neither stream overwrites the other.
            int fd = open(outFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            dup2(fd, 1);
        }
        if (!errFile.empty()) {
            int fd = open(errFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            dup2(fd, 2);
        }
        std::vector<char*> args;
        for (const auto& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        // execv needs the closing null pointer. It does not search PATH, so the first argument
        // must be a path to the program.
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    return pid;
}

int stopProcess(pid_t pid, int sig, std::chrono::milliseconds timeout) {
    // To kill(), 0 and -1 mean a whole process group and every process it may signal, so a failed
    // start must not get that far.
    if (pid <= 0) {
        return -1;
    }
    kill(pid, sig);
    auto deadline = Clock::now() + timeout;
    int status = 0;
    while (Clock::now() < deadline) {
        // The result is 0 while the child still runs. A child ended by the signal itself, having
        // no handler for it, counts as -1 even if it ended in time.
        if (waitpid(pid, &status, WNOHANG) == pid) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // SIGKILL cannot be caught, so the wait that follows needs no deadline; it also collects the
    // child.
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

SimProcess::SimProcess(const std::vector<std::string>& options, int controllers,
                       const std::vector<int>& ports) {
    std::vector<std::string> argv{QZTSIM_PATH, "--duration", "300"};
    for (int i = 0; i < controllers; ++i) {
        argv.push_back("--controller");
        // Controllers beyond the given ports get port 0, which leaves the choice to the simulator.
        // Three controllers with ports {5000} give 5000, 0, 0.
        argv.push_back(std::to_string(i < static_cast<int>(ports.size()) ? ports[i] : 0));
    }
    argv.insert(argv.end(), options.begin(), options.end());
    const std::string out = m_dir.file("out");
    m_pid = spawnProcess(argv, out, m_dir.file("err"));
    auto deadline = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < deadline) {
        std::string text = readFile(out);
        if (text.find("ready\n") != std::string::npos) {
            std::istringstream lines(text);
            for (std::string kind, address;
                 lines >> kind && kind == "controller" && lines >> address;) {
                m_ports.push_back(std::atoi(address.substr(address.find(':') + 1).c_str()));
            }
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

SimProcess::~SimProcess() {
    // The process ends before the members are destroyed, so its folder is removed only after it
    // has stopped writing there.
    stop();
}

bool SimProcess::stop() {
    if (m_pid <= 0) {
        return true;
    }
    int rc = stopProcess(m_pid, SIGTERM, std::chrono::seconds(5));
    // Forgetting the PID makes a second stop() harmless: the system may have given the number to
    // another process by then. Such a call returns true whatever the first one returned.
    m_pid = -1;
    return rc == 0;
}

RelayProcess::RelayProcess(const std::vector<int>& targets,
                           const std::vector<std::string>& options) {
    std::vector<std::string> argv{QZT_RELAY_PATH};
    for (int port : targets) {
        argv.push_back("--forward");
        argv.push_back(std::to_string(port));
    }
    argv.insert(argv.end(), options.begin(), options.end());
    const std::string out = m_dir.file("out");
    m_pid = spawnProcess(argv, out, m_dir.file("err"));
    auto deadline = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < deadline) {
        std::string text = readFile(out);
        if (text.find("ready\n") != std::string::npos) {
            std::istringstream lines(text);
            for (std::string kind, address, target;
                 lines >> kind && kind == "relay" && lines >> address >> target;) {
                m_ports.push_back(std::atoi(address.substr(address.find(':') + 1).c_str()));
            }
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

RelayProcess::~RelayProcess() {
    stop();
}

std::string RelayProcess::stop() {
    if (m_pid <= 0) {
        return "";
    }
    stopProcess(m_pid, SIGTERM, std::chrono::seconds(5));
    m_pid = -1;
    // The counts are read from stderr after the process has ended. A later call finds no PID and
    // returns an empty text, so the caller must keep the first result.
    return readFile(m_dir.file("err"));
}

int recordCount(int port) {
    char ip[] = "127.0.0.1";
    // Ports above 32767 turn negative in a short but keep their 16 bits: 40000 becomes -25536.
    CVokUdpObj device(ip, static_cast<short>(port));
    auto* tunnel = new UdpTunnel("127.0.0.1", static_cast<short>(port));
    if (!tunnel->open()) {
        delete tunnel;
        return -1;
    }
    device.setDataTunnel(tunnel);
    std::string r = device.park_getRecordCount();
    // A count is four hexadecimal digits, "000F" for 15. The length check keeps a short failure
    // result such as "9" from being taken for nine records.
    if (r.size() != 4) {
        return -1;
    }
    return static_cast<int>(std::strtol(r.c_str(), nullptr, 16));
}

std::map<int, std::vector<std::string>> readJournal(const std::string& path) {
    std::map<int, std::vector<std::string>> out;
    std::ifstream in(path);
    int port = 0;
    std::string hex;
    // Reads pairs of port and text separated by white space and stops at the first that does not
    // fit. A missing file gives an empty map.
    while (in >> port >> hex) {
        out[port].push_back(hex);
    }
    return out;
}

std::map<std::string, std::vector<std::string>> readSqliteStore(const std::string& path) {
    std::map<std::string, std::vector<std::string>> out;
    sqlite3* db = nullptr;
    // Opening read-only does not create a missing database, so a test may poll before the
    // collector has made it and simply gets an empty map.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT device, payload FROM records ORDER BY id", -1, &s,
                               nullptr) == SQLITE_OK) {
            while (sqlite3_step(s) == SQLITE_ROW) {
                // SQLite's text pointers last only until the next step, so both columns are copied
                // into strings here.
                out[reinterpret_cast<const char*>(sqlite3_column_text(s, 0))].push_back(
                    reinterpret_cast<const char*>(sqlite3_column_text(s, 1)));
            }
        }
        // The statement must go before the connection, since sqlite3_close refuses to close while
        // one is left. Both calls accept a null pointer, so the failure paths can share them.
        sqlite3_finalize(s);
    }
    sqlite3_close(db);
    return out;
}

// Binding to port 0 makes the kernel pick a free TCP port, which getsockname then reports. The
// socket is closed before returning, so the program meant to use the port can bind it.
int freeLoopbackPort() {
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

// Each failing step leaves its reason in m_error and returns with m_pid at -1, so running() is
// false and a test can show error().
PgServer::PgServer() {
    glob_t g{};
    if (glob("/usr/lib/postgresql/*/bin/initdb", 0, nullptr, &g) == 0 && g.gl_pathc > 0) {
        // glob sorts its matches, so with folders 15 and 16 the last one, 16, is used. Cutting off
        // the program's name leaves the folder with its slash, to which pg_ctl is added later.
        std::string initdb = g.gl_pathv[g.gl_pathc - 1];
        m_bin = initdb.substr(0, initdb.size() - std::strlen("initdb"));
    }
    globfree(&g);
    if (m_bin.empty()) {
        m_error = "no PostgreSQL server binaries under /usr/lib/postgresql";
        return;
    }
    char name[] = "/tmp/qztd-pg.XXXXXX";
    if (mkdtemp(name) == nullptr) {
        m_error = "mkdtemp failed";
        return;
    }
    m_dir = name;
    // initdb and the server refuse to run as root.
    m_asNobody = geteuid() == 0;
    // The folder must change hands because mode 0700 admits only its owner, and the server
    // commands will run as nobody.
    if (m_asNobody && chown(m_dir.c_str(), 65534, 65534) != 0) {
        m_error = "cannot hand the folder to nobody";
        return;
    }
    chmod(m_dir.c_str(), 0700);
    if (!run({m_bin + "initdb", "-D", m_dir + "/data", "-U", "qztd", "--auth=trust", "-E", "UTF8",
              "--no-sync"})) {
        m_error = "initdb failed: " + readFile(m_dir + "/cmd.log");
        return;
    }
    // Chosen once and kept, so url() stays valid when the server is stopped and started again.
    m_port = freeLoopbackPort();
    start();
}

PgServer::~PgServer() {
    stop();
    if (!m_dir.empty()) {
        removeTree(m_dir);
    }
}

bool PgServer::run(const std::vector<std::string>& argv) {
    std::vector<std::string> full;
    if (m_asNobody) {
        full = {"/usr/sbin/runuser", "-u", "nobody", "--"};
    }
    full.insert(full.end(), argv.begin(), argv.end());
    // Runs in the cluster's folder, because nobody may have no access to the test's working
    // directory.
    pid_t pid = spawnProcess(full, m_dir + "/cmd.log", m_dir + "/cmd.log", m_dir);
    int status = 0;
    // Longer than the 30 seconds given to pg_ctl in start(), so pg_ctl gives up first and can
    // report why.
    auto deadline = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < deadline) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return false;
}

bool PgServer::start() {
    // A running server makes this return true without a second start; a constructor that found no
    // binaries or made no folder makes it return false.
    if (m_bin.empty() || m_dir.empty() || m_pid > 0) {
        return m_pid > 0;
    }
    // pg_ctl -w returns once the server accepts connections; the postmaster's
    // PID is then in postmaster.pid.
    if (!run({m_bin + "pg_ctl", "-D", m_dir + "/data", "-w", "-t", "30", "-l",
              m_dir + "/server.log", "-o",
              "-p " + std::to_string(m_port) + " -k " + m_dir +
                  " -c listen_addresses=127.0.0.1 -c fsync=off -c max_connections=40",
              "start"})) {
        m_error = "pg_ctl start failed: " + readFile(m_dir + "/server.log");
        return false;
    }
    // The first line of this file is the PID. If it cannot be read, m_pid does not become positive
    // and the start counts as failed.
    std::ifstream pidFile(m_dir + "/data/postmaster.pid");
    pidFile >> m_pid;
    return m_pid > 0;
}

void PgServer::stop() {
    if (m_pid <= 0) {
        return;
    }
    // SIGINT is the server's fast shutdown.  It is not our child (pg_ctl
    // started it), so wait for the PID to vanish.
    kill(m_pid, SIGINT);
    auto deadline = Clock::now() + std::chrono::seconds(30);
    while (kill(m_pid, 0) == 0 && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (kill(m_pid, 0) == 0) {
        kill(m_pid, SIGKILL);
    }
    // start() does its work only without a PID, so this allows a restart on the same data folder,
    // with the records kept.
    m_pid = -1;
}

void PgServer::freeze(bool stopped) {
    if (m_pid <= 0) {
        return;
    }
    // The postmaster's children (backends and helpers), found by their parent.
    std::vector<pid_t> pids{m_pid};
    if (DIR* proc = opendir("/proc")) {
        while (const dirent* e = readdir(proc)) {
            // Names that are not numbers, such as "self", become 0 and are skipped.
            const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
            if (pid <= 0) {
                continue;
            }
            std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
            // The program name stands in brackets and may itself hold spaces or brackets, so
            // reading begins after the last one. From "123 (postgres) S 100" the state S is
            // skipped and 100 is the parent.
            size_t close = stat.rfind(')');
            int parent = 0;
            if (close != std::string::npos &&
                std::sscanf(stat.c_str() + close + 1, " %*c %d", &parent) == 1 && parent == m_pid) {
                pids.push_back(pid);
            }
        }
        closedir(proc);
    }
    for (pid_t pid : pids) {
        kill(pid, stopped ? SIGSTOP : SIGCONT);
    }
}

std::string PgServer::url() const {
    // The user is the one given to initdb, and no password is needed because the cluster trusts
    // its connections. initdb creates the postgres database itself.
    return "postgresql://qztd@127.0.0.1:" + std::to_string(m_port) + "/postgres";
}

std::map<std::string, std::vector<std::string>> readPgStore(const std::string& url) {
    std::map<std::string, std::vector<std::string>> out;
    PGconn* c = PQconnectdb(url.c_str());
    if (PQstatus(c) == CONNECTION_OK) {
        PGresult* r = PQexec(c, "SELECT device, payload FROM records ORDER BY id");
        if (PQresultStatus(r) == PGRES_TUPLES_OK) {
            for (int i = 0; i < PQntuples(r); ++i) {
                out[PQgetvalue(r, i, 0)].push_back(PQgetvalue(r, i, 1));
            }
        }
        PQclear(r);
    }
    // libpq hands out a connection object even when connecting failed, so it is released on every
    // path. A server that is down gives an empty map, which a polling test takes as nothing stored
    // yet.
    PQfinish(c);
    return out;
}

}  // namespace qzttest
