/*
 * Supplies the benchmarks with peers to talk to and with readings of the process's own cost. UDP
 * responders run on threads inside the process and confirm what they receive, while the simulator
 * runs as a child process whose address is learned from its printed output. Both peers are set up
 * in their constructors and torn down in their destructors, so a caller checks for success after
 * construction. The usage readers take one snapshot per call, and callers subtract two of them to
 * get a cost. Scratch directory and descriptor limit are process-wide, so they are set before the
 * benchmarks run.
 */
#include "support_peers.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace qzt_bench {

namespace {

// The responder threads wake this often to look at the stop flag, and never
// serve longer than this in total.
const int kServePollMs = 50;
const auto kServeLifetime = std::chrono::minutes(10);
const int kAnnounceWaitMs = 5000;
const int kStopWaitMs = 2000;

// AC 02 88 <xor> <sum> CA: a status answer with the success code.
void statusAnswer(unsigned char out[6]) {
    const unsigned char kind = 0x02;
    const unsigned char status = 0x88;
    out[0] = 0xAC;
    out[1] = kind;
    out[2] = status;
    // The check bytes cover the body (here the status byte) only, as the
    // simulator's answers and the payload checks of command frames do.
    out[3] = status;
    // Over a single byte the xor and the sum both equal that byte, so the whole answer is AC 02 88
    // 88 88 CA.
    out[4] = status;
    out[5] = 0xCA;
}

}  // namespace

std::vector<std::string> loopbackAddresses(int count) {
    std::vector<std::string> addresses;
    for (int i = 1; i <= count && i <= 254; ++i) {
        addresses.push_back("127.0.0." + std::to_string(i));
    }
    return addresses;
}

// Binds each address to port 0, so the kernel picks a free port, which getsockname then reads
// back. All sockets are bound before the first thread starts, so serve() never reads m_fds while
// it is still growing.
LoopbackResponder::LoopbackResponder(const std::vector<std::string>& addresses)
    : m_addresses(addresses) {
    m_ok = true;
    for (const std::string& address : m_addresses) {
        int fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = 0;
        local.sin_addr.s_addr = inet_addr(address.c_str());
        socklen_t length = sizeof(local);
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
            if (fd >= 0) {
                close(fd);
            }
            m_ok = false;
            fd = -1;
        }
        // A failed address still takes a slot, with descriptor -1 and port 0, so that index i
        // means the same address in m_addresses, m_fds and m_ports.
        m_fds.push_back(fd);
        m_ports.push_back(fd >= 0 ? ntohs(local.sin_port) : 0);
    }
    for (size_t i = 0; i < m_fds.size(); ++i) {
        if (m_fds[i] >= 0) {
            m_threads.emplace_back(&LoopbackResponder::serve, this, i);
        }
    }
}

// Threads are joined before the sockets close; otherwise a thread could poll a descriptor number
// that was already reused. An idle thread notices the flag within one poll interval, about 50 ms.
LoopbackResponder::~LoopbackResponder() {
    m_stop = true;
    for (std::thread& thread : m_threads) {
        thread.join();
    }
    for (int fd : m_fds) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

void LoopbackResponder::serve(size_t i) {
    const int fd = m_fds[i];
    unsigned char answer[6];
    statusAnswer(answer);
    unsigned char request[2048];
    const auto end = std::chrono::steady_clock::now() + kServeLifetime;
    while (!m_stop && std::chrono::steady_clock::now() < end) {
        pollfd waiting{fd, POLLIN, 0};
        if (poll(&waiting, 1, kServePollMs) <= 0) {
            continue;
        }
        sockaddr_in from{};
        socklen_t fromLength = sizeof(from);
        // A datagram that poll reported can still be discarded by the kernel, and a blocking
        // receive would then keep the thread from seeing m_stop.
        ssize_t got = recvfrom(fd, request, sizeof(request), MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&from), &fromLength);
        // When muted, the request has already been taken off the socket, so it is dropped and not
        // answered later.
        if (got <= 0 || m_muted) {
            continue;
        }
        sendto(fd, answer, sizeof(answer), 0, reinterpret_cast<sockaddr*>(&from), fromLength);
        ++m_answered;
    }
}

// Every failure leaves its reason in m_problem and returns normally. A child that started but
// announced nothing keeps running until the destructor stops it.
SimulatorProcess::SimulatorProcess(const std::string& path) {
    if (path.empty() || access(path.c_str(), X_OK) != 0) {
        m_problem = "simulator not built";
        return;
    }
    int out[2];
    if (pipe(out) != 0) {
        m_problem = "pipe failed";
        return;
    }
    m_pid = fork();
    if (m_pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        // Bounded by its own clock as well, should this process die first.
        execl(path.c_str(), path.c_str(), "--controller", "0", "--duration", "300",
              static_cast<char*>(nullptr));
        // Reached only if execl fails. _exit skips the exit handlers inherited from the parent,
        // which may include the removal of its scratch directory.
        _exit(127);
    }
    // While the parent held a write end, read would never report end of file after the child
    // exits.
    close(out[1]);
    // The read end stays open for the object's lifetime, since closing it would break the child's
    // later writes to standard output.
    m_out = out[0];
    if (m_pid < 0) {
        m_problem = "fork failed";
        return;
    }
    // Read what it prints until the line "controller <ip>:<port>" comes.
    std::string text;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnnounceWaitMs);
    while (std::chrono::steady_clock::now() < end) {
        pollfd readable{m_out, POLLIN, 0};
        if (poll(&readable, 1, 100) <= 0) {
            continue;
        }
        char chunk[256];
        ssize_t got = read(m_out, chunk, sizeof(chunk));
        if (got <= 0) {
            break;
        }
        // The line may arrive split over several reads, so the text accumulates and is searched
        // again from its start each time.
        text.append(chunk, static_cast<size_t>(got));
        size_t at = text.find("controller ");
        size_t lineEnd = at == std::string::npos ? at : text.find('\n', at);
        if (lineEnd != std::string::npos) {
            std::string endpoint = text.substr(at + 11, lineEnd - at - 11);
            size_t colon = endpoint.rfind(':');
            if (colon != std::string::npos) {
                m_address = endpoint.substr(0, colon);
                m_port = static_cast<uint16_t>(std::atoi(endpoint.c_str() + colon + 1));
            }
            break;
        }
    }
    if (m_port == 0) {
        m_problem = "simulator did not announce its controller address";
    }
}

SimulatorProcess::~SimulatorProcess() {
    // A failed fork leaves -1 here, and kill(-1) would signal every process the user may signal.
    if (m_pid > 0) {
        kill(m_pid, SIGTERM);
        int status = 0;
        bool reaped = false;
        // Asks politely first: up to 200 tries, 10 ms apart. Only then comes SIGKILL, followed by
        // a blocking wait so that no zombie remains.
        for (int waited = 0; waited < kStopWaitMs && !reaped; waited += 10) {
            reaped = waitpid(m_pid, &status, WNOHANG) == m_pid;
            if (!reaped) {
                usleep(10000);
            }
        }
        if (!reaped) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, &status, 0);
        }
    }
    if (m_out >= 0) {
        close(m_out);
    }
}

// A non-empty QZTSIM variable wins over the path compiled in. The empty result makes
// SimulatorProcess report that the simulator is not built.
std::string simulatorPath() {
    const char* fromEnvironment = getenv("QZTSIM");
    if (fromEnvironment != nullptr && *fromEnvironment != '\0') {
        return fromEnvironment;
    }
#ifdef QZT_BENCH_QZTSIM
    return QZT_BENCH_QZTSIM;
#else
    return "";
#endif
}

// Covers the calling thread alone, so it must be called on the thread being measured. User and
// system time are added: 1 s plus 250,000 µs gives 1.25.
ThreadUsage threadUsage() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    ThreadUsage result;
    result.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                        static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    result.voluntarySwitches = usage.ru_nvcsw;
    return result;
}

// The second field of statm is the resident size in pages, hence the multiplication by the page
// size. Returns -1 if the file cannot be opened or parsed.
long residentBytes() {
    FILE* statm = fopen("/proc/self/statm", "r");
    if (statm == nullptr) {
        return -1;
    }
    long size = 0;
    long resident = 0;
    int read = fscanf(statm, "%ld %ld", &size, &resident);
    fclose(statm);
    return read == 2 ? resident * sysconf(_SC_PAGESIZE) : -1;
}

long heapBytesInUse() {
    // Large blocks that malloc maps directly are counted in hblkhd and not in uordblks, so both
    // are needed.
    struct mallinfo2 info = mallinfo2();
    return static_cast<long>(info.uordblks + info.hblkhd);
}

int openDescriptors() {
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        return -1;
    }
    int count = 0;
    while (dirent* entry = readdir(dir)) {
        // Skips the "." and ".." entries; the rest are named by descriptor number.
        if (entry->d_name[0] != '.') {
            ++count;
        }
    }
    closedir(dir);
    return count - 1;  // the directory stream itself
}

// Raises the soft limit only, never above the hard one: with soft 1024, hard 2048 and 4096 wanted,
// the result is 2048. A soft limit already high enough is left alone.
long raiseDescriptorLimit(long wanted) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return -1;
    }
    if (limit.rlim_cur < static_cast<rlim_t>(wanted)) {
        limit.rlim_cur = limit.rlim_max < static_cast<rlim_t>(wanted) ? limit.rlim_max
                                                                      : static_cast<rlim_t>(wanted);
        setrlimit(RLIMIT_NOFILE, &limit);
        // Read back so that the return value is the limit in force, even if setrlimit was refused.
        getrlimit(RLIMIT_NOFILE, &limit);
    }
    return static_cast<long>(limit.rlim_cur);
}

namespace {
std::filesystem::path g_scratch;
void removeScratch() {
    std::error_code ignored;
    // Leaves the directory before deleting it, so the process does not end up in a removed working
    // directory.
    std::filesystem::current_path("/", ignored);
    std::filesystem::remove_all(g_scratch, ignored);
}
}  // namespace

void useScratchDirectory() {
    char pattern[] = "/tmp/qzt-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr || chdir(pattern) != 0) {
        return;
    }
    g_scratch = pattern;
    // Registered only once the directory exists and has been entered; on failure the process stays
    // where it was and nothing is deleted at exit.
    atexit(removeScratch);
}

int runBenchmarks(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Initialize has removed the flags it knows from argv, so whatever is left is an error and
    // nothing runs.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}  // namespace qzt_bench
