// The two wait modes of the tunnel side by side, in one run: the latency of
// an answered exchange (median and p99) against the simulator and the
// in-process responder, CPU time per exchange, how fast a backlog of records
// drains from one controller and from 100 controllers driven by one process,
// and the cost of a silent device (which must be the same in both modes).
//
// Every exchange goes through the plain calls, as a host application makes
// them; the mode is set per handle with qzt::setWaitMode() right after the
// open.  The binary runs in an empty scratch directory, so the log is off.
#include <benchmark/benchmark.h>
#include <qztsdk/VokDll.h>
#include <qztsdk/wait.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backlog_peer.h"
#include "support_peers.h"

using qzt::WaitMode;
using qzt_bench::BacklogControllers;
using qzt_bench::LoopbackResponder;
using qzt_bench::SimulatorProcess;
using qzt_bench::ThreadUsage;
using qzt_bench::threadUsage;

namespace {

using Clock = std::chrono::steady_clock;

// The peers of this binary sit on addresses of their own, away from the
// ten-devices-per-address limit of the other peers: the responder on
// 127.0.0.1, the single backlog controller on 127.0.0.50, the hundred on
// 127.0.0.51 to .60.
const int kSingleBacklogOctet = 50;
const int kHundredFirstOctet = 51;
const int kHundredControllers = 100;

// Answered exchanges per mode: enough for a p99, within a few seconds of
// polling.
const int kAnsweredPolling = 100;
const int kAnsweredEvent = 2000;
// The backlog of the single controller, and how much of it each mode drains
// (polling takes about 120 ms per record: a part gives its rate).
const int kBacklog = 1000;
const int kDrainOnePolling = 40;
const int kDrainOneEvent = kBacklog;
// Records drained per controller of the hundred.
const int kDrainHundredPolling = 5;
const int kDrainHundredEvent = 100;
// Silent calls per mode (about 1.3 s each, late-answer wait included).
const int kSilentCalls = 3;

WaitMode modeOf(const benchmark::State& state, int arg) {
    return state.range(arg) == 1 ? WaitMode::Event : WaitMode::Polling;
}

double msBetween(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// The sample at fraction q (0..1) of the sorted samples.
double quantile(std::vector<double> samples, double q) {
    if (samples.empty())
        return 0;
    std::sort(samples.begin(), samples.end());
    const size_t at = std::min(samples.size() - 1, static_cast<size_t>(q * samples.size()));
    return samples[at];
}

// Opens ip:port and puts it in `mode`; 0 when the open or the setter fails.
QZT_SDK_HANDLE openInMode(const std::string& ip, short port, WaitMode mode) {
    const QZT_SDK_HANDLE h = QZT_Park_OpenDevice_TCP(ip.c_str(), port);
    if (h != 0 && !qzt::setWaitMode(h, mode)) {
        QZT_Park_CloseDevice(h);
        return 0;
    }
    return h;
}

LoopbackResponder& responder() {
    static LoopbackResponder peer(qzt_bench::loopbackAddresses(1));
    return peer;
}

SimulatorProcess& simulator() {
    static SimulatorProcess process(qzt_bench::simulatorPath());
    return process;
}

// One exchange per sample: the equipment output (command 5), confirmed with
// status 0x88 by both peers.  Args: peer (0 simulator, 1 responder), mode
// (0 polling, 1 event).
void BM_WaitAnswered(benchmark::State& state) {
    const bool onSimulator = state.range(0) == 0;
    const WaitMode mode = modeOf(state, 1);
    std::string ip;
    short port = 0;
    if (onSimulator) {
        if (!simulator().ok()) {
            state.SkipWithError(simulator().problem().c_str());
            return;
        }
        ip = simulator().address();
        port = simulator().port();
    } else {
        if (!responder().ok()) {
            state.SkipWithError("responder could not bind");
            return;
        }
        ip = responder().address(0);
        port = responder().port(0);
    }
    const QZT_SDK_HANDLE h = openInMode(ip, port, mode);
    if (h == 0) {
        state.SkipWithError("device did not pass the open probe");
        return;
    }
    const int count = mode == WaitMode::Event ? kAnsweredEvent : kAnsweredPolling;
    std::vector<double> samples;
    samples.reserve(static_cast<size_t>(count));
    int failures = 0;
    for (auto _ : state) {
        const ThreadUsage before = threadUsage();
        for (int i = 0; i < count; ++i) {
            const auto start = Clock::now();
            failures += QZT_Park_EquipmentOutput(h, 0, 0) == 0 ? 0 : 1;
            samples.push_back(msBetween(start, Clock::now()));
        }
        const ThreadUsage after = threadUsage();
        state.counters["cpu_us"] = (after.cpuSeconds - before.cpuSeconds) * 1e6 / count;
        state.counters["vol_switches"] =
            static_cast<double>(after.voluntarySwitches - before.voluntarySwitches) / count;
    }
    QZT_Park_CloseDevice(h);
    state.SetLabel(std::string(onSimulator ? "qztsim" : "responder") + ", " +
                   qzt::waitModeName(mode));
    state.counters["exchanges"] = count;
    state.counters["median_ms"] = quantile(samples, 0.5);
    state.counters["p99_ms"] = quantile(samples, 0.99);
    state.counters["failures"] = failures;
}
BENCHMARK(BM_WaitAnswered)
    ->ArgNames({"peer", "event"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Drains `records` records from `h`: per record a read, a deletion and a
// check read of the count, each expected to succeed.  Returns the failures.
int drain(QZT_SDK_HANDLE h, int records) {
    int failures = 0;
    char buffer[128];
    for (int r = 0; r < records; ++r) {
        failures += QZT_Park_ReadRecord(h, buffer, sizeof(buffer)) == 0 ? 0 : 1;
        failures += QZT_Park_DeleteRecord(h) == 0 ? 0 : 1;
        failures += QZT_Park_GetRecordCount(h) >= 0 ? 0 : 1;
    }
    return failures;
}

// One controller with a backlog of 1,000 records.  Arg: mode.
void BM_WaitDrainOne(benchmark::State& state) {
    static BacklogControllers controllers(1, kSingleBacklogOctet);
    const WaitMode mode = modeOf(state, 0);
    if (!controllers.ok()) {
        state.SkipWithError("backlog controller could not bind");
        return;
    }
    controllers.fill(kBacklog);
    const QZT_SDK_HANDLE h = openInMode(controllers.address(0), controllers.port(0), mode);
    if (h == 0) {
        state.SkipWithError("device did not pass the open probe");
        return;
    }
    const int records = mode == WaitMode::Event ? kDrainOneEvent : kDrainOnePolling;
    int failures = 0;
    double seconds = 0;
    ThreadUsage before, after;
    for (auto _ : state) {
        before = threadUsage();
        const auto start = Clock::now();
        failures = drain(h, records);
        seconds = msBetween(start, Clock::now()) / 1000;
        after = threadUsage();
    }
    QZT_Park_CloseDevice(h);
    state.SetLabel(qzt::waitModeName(mode));
    state.counters["backlog"] = kBacklog;
    state.counters["drained"] = kBacklog - controllers.left(0);
    state.counters["records/s"] = records / seconds;
    state.counters["cpu_us/exch"] = (after.cpuSeconds - before.cpuSeconds) * 1e6 / (3 * records);
    state.counters["failures"] = failures;
}
BENCHMARK(BM_WaitDrainOne)
    ->ArgName("event")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// 100 controllers drained by one process, one thread per controller, all
// released together.  Arg: mode.
void BM_WaitDrainHundred(benchmark::State& state) {
    static BacklogControllers controllers(kHundredControllers, kHundredFirstOctet);
    const WaitMode mode = modeOf(state, 0);
    if (!controllers.ok()) {
        state.SkipWithError("backlog controllers could not bind");
        return;
    }
    const int records = mode == WaitMode::Event ? kDrainHundredEvent : kDrainHundredPolling;
    controllers.fill(records);
    std::vector<QZT_SDK_HANDLE> handles;
    for (int i = 0; i < controllers.size(); ++i) {
        handles.push_back(openInMode(controllers.address(i), controllers.port(i), mode));
        if (handles.back() == 0) {
            state.SkipWithError("a device did not pass the open probe");
            for (QZT_SDK_HANDLE h : handles)
                QZT_Park_CloseDevice(h);
            return;
        }
    }
    const size_t n = handles.size();
    std::vector<double> cpuUs(n, 0);
    std::vector<int> failures(n, 0);
    double seconds = 0;
    for (auto _ : state) {
        std::mutex gateMutex;
        std::condition_variable gate;
        bool released = false;
        std::vector<std::thread> workers;
        for (size_t i = 0; i < n; ++i) {
            workers.emplace_back([&, i] {
                {
                    std::unique_lock<std::mutex> lock(gateMutex);
                    gate.wait(lock, [&] { return released; });
                }
                const ThreadUsage before = threadUsage();
                failures[i] = drain(handles[i], records);
                cpuUs[i] = (threadUsage().cpuSeconds - before.cpuSeconds) * 1e6;
            });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const auto start = Clock::now();
        {
            std::lock_guard<std::mutex> lock(gateMutex);
            released = true;
        }
        gate.notify_all();
        for (std::thread& w : workers)
            w.join();
        seconds = msBetween(start, Clock::now()) / 1000;
    }
    int failed = 0;
    double cpu = 0;
    int left = 0;
    for (size_t i = 0; i < n; ++i) {
        failed += failures[i];
        cpu += cpuUs[i];
        left += controllers.left(static_cast<int>(i));
        QZT_Park_CloseDevice(handles[i]);
    }
    const double total = static_cast<double>(records) * static_cast<double>(n);
    state.SetLabel(qzt::waitModeName(mode));
    state.counters["controllers"] = static_cast<double>(n);
    state.counters["records"] = total;
    state.counters["left"] = left;
    state.counters["records/s"] = total / seconds;
    state.counters["cpu_us/exch"] = cpu / (3 * total);
    state.counters["failures"] = failed;
}
BENCHMARK(BM_WaitDrainHundred)
    ->ArgName("event")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// A silent device: park_readTime (400 ms, two tries) against the muted
// responder, back to back.  Arg: mode.
void BM_WaitSilent(benchmark::State& state) {
    const WaitMode mode = modeOf(state, 0);
    if (!responder().ok()) {
        state.SkipWithError("responder could not bind");
        return;
    }
    const QZT_SDK_HANDLE h = openInMode(responder().address(0), responder().port(0), mode);
    if (h == 0) {
        state.SkipWithError("device did not pass the open probe");
        return;
    }
    responder().setMuted(true);
    std::vector<double> samples;
    int unexpected = 0;
    char buffer[64];
    ThreadUsage before, after;
    for (auto _ : state) {
        before = threadUsage();
        for (int i = 0; i < kSilentCalls; ++i) {
            const auto start = Clock::now();
            unexpected += QZT_Park_ReadTime(h, buffer, sizeof(buffer)) == 9 ? 0 : 1;
            samples.push_back(msBetween(start, Clock::now()));
        }
        after = threadUsage();
    }
    responder().setMuted(false);
    QZT_Park_CloseDevice(h);
    state.SetLabel(qzt::waitModeName(mode));
    // The first call has no late-answer wait before it; the others have.
    state.counters["first_ms"] = samples.front();
    state.counters["median_ms"] = quantile(samples, 0.5);
    state.counters["cpu_us"] = (after.cpuSeconds - before.cpuSeconds) * 1e6 / kSilentCalls;
    state.counters["failures"] = unexpected;
}
BENCHMARK(BM_WaitSilent)
    ->ArgName("event")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    qzt_bench::useScratchDirectory();
    // 101 controller sockets, 100 device sockets, the responder and the
    // simulator's pipe.
    qzt_bench::raiseDescriptorLimit(1024);
    return qzt_bench::runBenchmarks(argc, argv);
}
