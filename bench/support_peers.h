// Peers for the benchmarks: an in-process loopback responder that plays any
// number of parking controllers, the simulator run as a child process, and
// small measuring helpers (thread CPU time, resident memory, descriptors).
#ifndef QZT_BENCH_SUPPORT_PEERS_H
#define QZT_BENCH_SUPPORT_PEERS_H

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace qzt_bench {

// "127.0.0.1" .. "127.0.0.<count>" (count at most 254).
std::vector<std::string> loopbackAddresses(int count);

// One UDP socket and one thread per loopback address.  Every datagram is
// answered at once, from the address it was sent to, with the status answer
// AC 02 88 <xor> <sum> CA: success for every command, the probe included.
// While muted, datagrams are read and dropped, so the devices see silence.
class LoopbackResponder {
public:
    explicit LoopbackResponder(const std::vector<std::string>& addresses);
    ~LoopbackResponder();
    LoopbackResponder(const LoopbackResponder&) = delete;
    LoopbackResponder& operator=(const LoopbackResponder&) = delete;

    // False when a socket could not be bound.
    bool ok() const { return m_ok; }
    size_t size() const { return m_addresses.size(); }
    const std::string& address(size_t i) const { return m_addresses[i]; }
    // The UDP port of the responder at address(i), as the library takes it.
    short port(size_t i) const { return static_cast<short>(m_ports[i]); }

    void setMuted(bool muted) { m_muted = muted; }
    uint64_t answered() const { return m_answered; }

private:
    void serve(size_t i);

    std::vector<std::string> m_addresses;
    std::vector<int> m_fds;
    std::vector<uint16_t> m_ports;
    std::vector<std::thread> m_threads;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_muted{false};
    std::atomic<uint64_t> m_answered{0};
    bool m_ok = false;
};

// The simulator `qztsim --controller 0 --duration 300` as a child process,
// stopped by its own pid on destruction.  ok() is false when it is not built
// or did not announce its controller address within a few seconds.
class SimulatorProcess {
public:
    explicit SimulatorProcess(const std::string& path);
    ~SimulatorProcess();
    SimulatorProcess(const SimulatorProcess&) = delete;
    SimulatorProcess& operator=(const SimulatorProcess&) = delete;

    bool ok() const { return m_port != 0; }
    const std::string& address() const { return m_address; }
    short port() const { return static_cast<short>(m_port); }
    // Why ok() is false.
    const std::string& problem() const { return m_problem; }

private:
    pid_t m_pid = -1;
    int m_out = -1;
    std::string m_address;
    uint16_t m_port = 0;
    std::string m_problem;
};

// The simulator's path: $QZTSIM when set, else the one built with the
// benchmarks, else empty.
std::string simulatorPath();

// CPU time (user + system) and voluntary context switches of the calling
// thread.
struct ThreadUsage {
    double cpuSeconds = 0;
    long voluntarySwitches = 0;
};
ThreadUsage threadUsage();

// Resident bytes of the process (from /proc/self/statm).
long residentBytes();
// Bytes handed out by malloc from the main arena and by mmap (mallinfo2);
// allocations of other threads count only when M_ARENA_MAX is 1.
long heapBytesInUse();
// Open descriptors of the process (entries of /proc/self/fd).
int openDescriptors();

// Raises the soft descriptor limit to at least `wanted` (or to the hard
// limit); returns the limit now in force.
long raiseDescriptorLimit(long wanted);

// Runs the process in a fresh, empty working directory (so that no
// configuration file switches the log on) and removes it at exit.
void useScratchDirectory();

// The body of a benchmark binary's main: reads the command line, runs the
// benchmarks it selects with the console output, and returns the exit
// status (1 for an unknown argument).
int runBenchmarks(int argc, char** argv);

}  // namespace qzt_bench

#endif  // QZT_BENCH_SUPPORT_PEERS_H
