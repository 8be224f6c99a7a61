// The command exchange on loopback: latency of one exchange against the floor
// that 20 ms polling sets, CPU time per exchange (answered and silent), the
// cost of each system call an exchange makes, and wall time when many
// devices are driven at once, each by its own thread.
//
// Every exchange goes through the plain calls (registry lookup, device
// operation, exchange, tunnel), as a host application makes them.  Logging is
// off unless a benchmark says otherwise: the binary runs in an empty scratch
// directory, so no configuration file is found.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <qztsdk/Utility.h>
#include <qztsdk/VokDll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "support_peers.h"

using qzt_bench::LoopbackResponder;
using qzt_bench::SimulatorProcess;
using qzt_bench::ThreadUsage;
using qzt_bench::threadUsage;

namespace {

using Clock = std::chrono::steady_clock;

const int kPollStepMs = 20;
// An answer that is there at once is seen after one poll step; one more step
// finds nothing following it.
const double kAnsweredFloorMs = 2 * kPollStepMs;
// park_readTime waits 400 ms per try; a silent device costs two tries of
// (400 / 20 + 1) empty steps each.
const int kReadTimeTimeoutMs = 400;
const int kTries = 2;
const int kSilentStepsPerTry = kReadTimeTimeoutMs / kPollStepMs + 1;
// Back-to-back silent exchanges: each one first waits out the late-answer
// window of the previous exchange's last send, twice that try's wait from the
// send, of which the try itself spent one.
const double kLateAnswerWaitMs = kReadTimeTimeoutMs + kPollStepMs;
const double kSilentFloorMs = kTries * kSilentStepsPerTry * kPollStepMs + kLateAnswerWaitMs;

// Devices per address the library accepts.
const int kDevicesPerAddress = 10;
const int kMaxScalingDevices = 250;
const int kCommandsPerDevice = 25;

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The equipment output with mode 0 and no sound (command 5, payload 20 00):
// confirmed with status 0x88 by both peers, so "0" and return code 0.
bool exchangeOnce(QZT_SDK_HANDLE handle) {
    return QZT_Park_EquipmentOutput(handle, 0, 0) == 0;
}

// The single-device peers, created on first use and kept for the run.
LoopbackResponder& singleResponder() {
    static LoopbackResponder responder(qzt_bench::loopbackAddresses(1));
    return responder;
}

SimulatorProcess& simulator() {
    static SimulatorProcess process(qzt_bench::simulatorPath());
    return process;
}

// One device per peer kind, opened on first use.
enum PeerKind { kSimulator = 0, kResponder = 1 };

QZT_SDK_HANDLE g_singleDevices[2] = {0, 0};

QZT_SDK_HANDLE deviceOn(PeerKind kind, std::string& problem) {
    QZT_SDK_HANDLE* handles = g_singleDevices;
    if (handles[kind] != 0) {
        return handles[kind];
    }
    if (kind == kSimulator) {
        if (!simulator().ok()) {
            problem = simulator().problem();
            return 0;
        }
        handles[kind] = QZT_Park_OpenDevice_TCP(simulator().address().c_str(), simulator().port());
    } else {
        LoopbackResponder& responder = singleResponder();
        if (!responder.ok()) {
            problem = "responder could not bind";
            return 0;
        }
        handles[kind] = QZT_Park_OpenDevice_TCP(responder.address(0).c_str(), responder.port(0));
    }
    if (handles[kind] == 0) {
        problem = "device did not pass the open probe";
    }
    return handles[kind];
}

// Reports wall time, CPU time and context switches of `exchanges` exchanges
// measured from `start` / `before`, against `floorMs` per exchange.
void reportExchanges(benchmark::State& state, Clock::time_point start, const ThreadUsage& before,
                     int exchanges, int failures, double floorMs) {
    const double wallMs = millisecondsSince(start);
    const ThreadUsage after = threadUsage();
    const double n = exchanges > 0 ? exchanges : 1;
    state.counters["latency_ms"] = wallMs / n;
    state.counters["floor_ms"] = floorMs;
    state.counters["measured/floor"] = wallMs / n / floorMs;
    state.counters["cpu_us"] = (after.cpuSeconds - before.cpuSeconds) * 1e6 / n;
    state.counters["vol_switches"] =
        static_cast<double>(after.voluntarySwitches - before.voluntarySwitches) / n;
    state.counters["failures"] = failures;
}

// The device on `kind`, or 0 with the benchmark skipped.
QZT_SDK_HANDLE deviceOrSkip(benchmark::State& state, PeerKind kind) {
    std::string problem;
    const QZT_SDK_HANDLE handle = deviceOn(kind, problem);
    if (handle == 0) {
        state.SkipWithError(problem.c_str());
    }
    return handle;
}

// One exchange with an immediate answer per iteration, reported against the
// answered floor.
void measureAnsweredExchanges(benchmark::State& state, QZT_SDK_HANDLE handle) {
    int failures = 0;
    const ThreadUsage before = threadUsage();
    const Clock::time_point start = Clock::now();
    for (auto _ : state) {
        failures += exchangeOnce(handle) ? 0 : 1;
    }
    reportExchanges(state, start, before, static_cast<int>(state.iterations()), failures,
                    kAnsweredFloorMs);
}

// One exchange with an immediate answer; arg 0 = simulator, 1 = in-process
// responder.
void BM_ExchangeAnswered(benchmark::State& state) {
    const PeerKind kind = static_cast<PeerKind>(state.range(0));
    const QZT_SDK_HANDLE handle = deviceOrSkip(state, kind);
    if (handle == 0) {
        return;
    }
    state.SetLabel(kind == kSimulator ? "qztsim" : "responder");
    measureAnsweredExchanges(state, handle);
}
BENCHMARK(BM_ExchangeAnswered)
    ->ArgName("peer")
    ->Arg(kSimulator)
    ->Arg(kResponder)
    ->Iterations(100)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The same with the daily log switched on: two log lines per exchange, each
// opening, appending to and closing the day's file.
void BM_ExchangeAnsweredLogging(benchmark::State& state) {
    const QZT_SDK_HANDLE handle = deviceOrSkip(state, kResponder);
    if (handle == 0) {
        return;
    }
    Utility::isWriteLog = true;
    measureAnsweredExchanges(state, handle);
    Utility::isWriteLog = false;
}
BENCHMARK(BM_ExchangeAnsweredLogging)->Iterations(50)->UseRealTime()->Unit(benchmark::kMillisecond);

// A device that stays silent: park_readTime (400 ms) makes both its tries and
// polls 21 empty steps in each, after the previous call's late-answer window.
void BM_ExchangeSilent(benchmark::State& state) {
    const QZT_SDK_HANDLE handle = deviceOrSkip(state, kResponder);
    if (handle == 0) {
        return;
    }
    singleResponder().setMuted(true);
    char buffer[64];
    int unexpected = 0;
    const ThreadUsage before = threadUsage();
    const Clock::time_point start = Clock::now();
    for (auto _ : state) {
        // Silence gives "9", copied to the buffer, and return code 9.
        unexpected += QZT_Park_ReadTime(handle, buffer, sizeof(buffer)) == 9 ? 0 : 1;
    }
    const ThreadUsage after = threadUsage();
    reportExchanges(state, start, before, static_cast<int>(state.iterations()), unexpected,
                    kSilentFloorMs);
    const double steps = static_cast<double>(state.iterations()) * kTries * kSilentStepsPerTry;
    state.counters["cpu_us/step"] = (after.cpuSeconds - before.cpuSeconds) * 1e6 / steps;
    singleResponder().setMuted(false);
}
BENCHMARK(BM_ExchangeSilent)->Iterations(6)->UseRealTime()->Unit(benchmark::kMillisecond);

// The system calls of an exchange, alone, to account for its CPU time: the
// poll step's sleep (1 and 20 ms, to show that its cost is per wake-up, not
// per millisecond) ...
void BM_PollStepSleep(benchmark::State& state) {
    const long sleepMs = static_cast<long>(state.range(0));
    const ThreadUsage before = threadUsage();
    for (auto _ : state) {
        timespec step{0, sleepMs * 1000000L};
        nanosleep(&step, nullptr);
    }
    const ThreadUsage after = threadUsage();
    state.counters["cpu_us"] =
        (after.cpuSeconds - before.cpuSeconds) * 1e6 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_PollStepSleep)
    ->ArgName("ms")
    ->Arg(1)
    ->Arg(kPollStepMs)
    ->Iterations(50)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The command frame of exchangeOnce: command 5, payload 20 00.
const unsigned char kOutputFrame[14] = {0xA5, 0x51, 0x51, 0x10, 0x10, 0x05, 0x05,
                                        0x00, 0x02, 0x20, 0x00, 0x20, 0x20, 0x5A};

// A UDP socket bound to a free loopback port, or -1.
int loopbackSocket(sockaddr_in& local) {
    int fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    local = sockaddr_in{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(local);
    if (fd >= 0 && (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
                    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0)) {
        close(fd);
        fd = -1;
    }
    return fd;
}

// ... the poll step's non-blocking receive that finds nothing ...
void BM_PollStepEmptyReceive(benchmark::State& state) {
    sockaddr_in local;
    int fd = loopbackSocket(local);
    if (fd < 0) {
        state.SkipWithError("socket");
        return;
    }
    unsigned char buffer[2048];
    for (auto _ : state) {
        sockaddr_in from{};
        socklen_t length = sizeof(from);
        benchmark::DoNotOptimize(recvfrom(fd, buffer, sizeof(buffer), MSG_DONTWAIT,
                                          reinterpret_cast<sockaddr*>(&from), &length));
    }
    close(fd);
}
BENCHMARK(BM_PollStepEmptyReceive)->Unit(benchmark::kNanosecond);

// ... and one 14-byte command frame sent on loopback and received.
void BM_SendAndReceiveDatagram(benchmark::State& state) {
    sockaddr_in to;
    sockaddr_in unused;
    int receiver = loopbackSocket(to);
    int sender = loopbackSocket(unused);
    if (receiver < 0 || sender < 0) {
        state.SkipWithError("socket");
        return;
    }
    unsigned char buffer[2048];
    for (auto _ : state) {
        sendto(sender, kOutputFrame, sizeof(kOutputFrame), 0, reinterpret_cast<sockaddr*>(&to),
               sizeof(to));
        sockaddr_in from{};
        socklen_t length = sizeof(from);
        benchmark::DoNotOptimize(recvfrom(receiver, buffer, sizeof(buffer), MSG_DONTWAIT,
                                          reinterpret_cast<sockaddr*>(&from), &length));
    }
    close(receiver);
    close(sender);
}
BENCHMARK(BM_SendAndReceiveDatagram)->Unit(benchmark::kNanosecond);

// For comparison, the same command frame exchanged without polling: sent to
// the responder from a plain socket, the answer awaited with poll() (bounded
// at one second) and read.  This is what the wire and the kernel cost on this
// machine; the rest of an exchange's CPU time is the price of the two sleeps.
void BM_RawExchangeWaitingInPoll(benchmark::State& state) {
    LoopbackResponder& responder = singleResponder();
    sockaddr_in local;
    int fd = loopbackSocket(local);
    if (fd < 0 || !responder.ok()) {
        state.SkipWithError("socket");
        return;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = inet_addr(responder.address(0).c_str());
    to.sin_port = htons(static_cast<uint16_t>(responder.port(0)));
    unsigned char buffer[2048];
    int failures = 0;
    const ThreadUsage before = threadUsage();
    for (auto _ : state) {
        sendto(fd, kOutputFrame, sizeof(kOutputFrame), 0, reinterpret_cast<sockaddr*>(&to),
               sizeof(to));
        pollfd readable{fd, POLLIN, 0};
        if (poll(&readable, 1, 1000) != 1 ||
            recvfrom(fd, buffer, sizeof(buffer), MSG_DONTWAIT, nullptr, nullptr) != 6) {
            ++failures;
        }
    }
    const ThreadUsage after = threadUsage();
    const double n = static_cast<double>(state.iterations());
    state.counters["cpu_us"] = (after.cpuSeconds - before.cpuSeconds) * 1e6 / n;
    state.counters["failures"] = failures;
    close(fd);
}
BENCHMARK(BM_RawExchangeWaitingInPoll)
    ->Iterations(2000)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// Devices for the scaling runs: device i is at 127.0.0.(i / 10 + 1), each
// address served by its own responder thread.
class ScalingDevices {
public:
    ScalingDevices()
        : m_responder(qzt_bench::loopbackAddresses(kMaxScalingDevices / kDevicesPerAddress)) {}

    // Opens the first `count` devices (the opens of one address in turn, the
    // addresses in parallel); false when one fails.
    bool ensure(int count) {
        if (!m_responder.ok()) {
            return false;
        }
        // The single devices live at 127.0.0.1 too; they would take places
        // of the ten that address allows.
        for (QZT_SDK_HANDLE& single : g_singleDevices) {
            QZT_Park_CloseDevice(single);
            single = 0;
        }
        const int have = static_cast<int>(m_handles.size());
        if (count <= have) {
            return true;
        }
        std::vector<QZT_SDK_HANDLE> opened(static_cast<size_t>(count), 0);
        std::vector<std::thread> openers;
        for (size_t a = 0; a < m_responder.size(); ++a) {
            openers.emplace_back([&, a] {
                for (int i = have; i < count; ++i) {
                    if (static_cast<size_t>(i / kDevicesPerAddress) == a) {
                        opened[static_cast<size_t>(i)] = QZT_Park_OpenDevice_TCP(
                            m_responder.address(a).c_str(), m_responder.port(a));
                    }
                }
            });
        }
        for (std::thread& opener : openers) {
            opener.join();
        }
        for (int i = have; i < count; ++i) {
            m_handles.push_back(opened[static_cast<size_t>(i)]);
        }
        return std::none_of(m_handles.begin(), m_handles.end(),
                            [](QZT_SDK_HANDLE h) { return h == 0; });
    }

    QZT_SDK_HANDLE handle(int i) const { return m_handles[static_cast<size_t>(i)]; }

private:
    LoopbackResponder m_responder;
    std::vector<QZT_SDK_HANDLE> m_handles;
};

ScalingDevices& scalingDevices() {
    static ScalingDevices devices;
    return devices;
}

struct RoundResult {
    double wallMs = 0;
    double meanCpuUs = 0;  // per command, averaged over the threads
    int failures = 0;
};

// One round: `count` threads, one per device, released together, each
// running kCommandsPerDevice exchanges on its device.  The wall time runs
// from the release to the end of the last thread.
RoundResult runRound(int count) {
    std::mutex gateMutex;
    std::condition_variable gate;
    bool released = false;
    std::vector<double> cpuUs(static_cast<size_t>(count), 0);
    std::vector<int> failures(static_cast<size_t>(count), 0);
    std::vector<std::thread> workers;
    for (int i = 0; i < count; ++i) {
        workers.emplace_back([&, i] {
            {
                std::unique_lock<std::mutex> lock(gateMutex);
                gate.wait(lock, [&] { return released; });
            }
            const QZT_SDK_HANDLE handle = scalingDevices().handle(i);
            const ThreadUsage before = threadUsage();
            for (int c = 0; c < kCommandsPerDevice; ++c) {
                failures[static_cast<size_t>(i)] += exchangeOnce(handle) ? 0 : 1;
            }
            cpuUs[static_cast<size_t>(i)] = (threadUsage().cpuSeconds - before.cpuSeconds) * 1e6;
        });
    }
    // Let every worker reach the gate before the clock starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const Clock::time_point start = Clock::now();
    {
        std::lock_guard<std::mutex> lock(gateMutex);
        released = true;
    }
    gate.notify_all();
    for (std::thread& worker : workers) {
        worker.join();
    }
    RoundResult result;
    result.wallMs = millisecondsSince(start);
    for (int i = 0; i < count; ++i) {
        result.meanCpuUs += cpuUs[static_cast<size_t>(i)] / kCommandsPerDevice / count;
        result.failures += failures[static_cast<size_t>(i)];
    }
    return result;
}

// Wall time of one device's round, set by the N = 1 run (or measured here
// when that run was filtered out).
double g_singleDeviceWallMs = 0;

void BM_ScalingDevices(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    if (!scalingDevices().ensure(count)) {
        state.SkipWithError("could not open the devices");
        return;
    }
    if (count > 1 && g_singleDeviceWallMs == 0) {
        g_singleDeviceWallMs = runRound(1).wallMs;
    }
    double wallSum = 0;
    double cpuSum = 0;
    int failures = 0;
    for (auto _ : state) {
        RoundResult round = runRound(count);
        state.SetIterationTime(round.wallMs / 1000);
        wallSum += round.wallMs;
        cpuSum += round.meanCpuUs;
        failures += round.failures;
    }
    const double rounds = static_cast<double>(state.iterations());
    const double wallMs = wallSum / rounds;
    if (count == 1) {
        g_singleDeviceWallMs = wallMs;
    }
    state.counters["cmds/dev"] = kCommandsPerDevice;
    state.counters["per_cmd_ms"] = wallMs / kCommandsPerDevice;
    state.counters["vs_N1"] = wallMs / g_singleDeviceWallMs;
    state.counters["cpu_us"] = cpuSum / rounds;
    state.counters["failures"] = failures;
}
BENCHMARK(BM_ScalingDevices)
    ->ArgName("devices")
    ->Arg(1)
    ->Arg(10)
    ->Arg(100)
    ->Arg(kMaxScalingDevices)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    qzt_bench::useScratchDirectory();
    // 250 device sockets, 25 responder sockets and the simulator's pipe.
    qzt_bench::raiseDescriptorLimit(1024);
    return qzt_bench::runBenchmarks(argc, argv);
}
