// The collector qztd at full speed: records per second drained from one
// simulated controller and from 100 by one collector into SQLite, with the
// collector's CPU time and resident memory per device.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "collector.h"
#include "support_peers.h"

namespace {

using Clock = std::chrono::steady_clock;

// User plus system time of this process over all its threads. RUSAGE_SELF leaves out a running
// child, so the simulator's work isn't charged to the collector, which runs in this process.
double processCpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// qztsim with `controllers` controllers of `passes` records each.
class Simulator {
public:
    Simulator(int controllers, int passes) {
        std::vector<std::string> argv{qzt_bench::simulatorPath(), "--duration", "300", "--passes",
                                      std::to_string(passes)};
        for (int i = 0; i < controllers; ++i) {
            argv.push_back("--controller");
            argv.push_back("0");
        }
        const std::string out = "sim.out." + std::to_string(controllers);
        m_pid = fork();
        if (m_pid == 0) {
            int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 1);
            std::vector<char*> args;
            for (auto& a : argv) {
                args.push_back(a.data());
            }
            args.push_back(nullptr);
            execv(args[0], args.data());
            // Reached if execv fails. _exit leaves without running the parent's exit handlers or
            // flushing its copied stdio buffers; the parent then finds no ready line and ends with
            // no ports.
            _exit(127);
        }
        auto deadline = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < deadline) {
            std::ifstream in(out);
            std::string text((std::istreambuf_iterator<char>(in)), {});
            if (text.find("ready\n") != std::string::npos) {
                std::istringstream lines(text);
                for (std::string kind, address;
                     lines >> kind && kind == "controller" && lines >> address;) {
                    m_ports.push_back(std::stoi(address.substr(address.find(':') + 1)));
                }
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ~Simulator() {
        // After a failed fork m_pid is -1, and kill(-1, ...) would signal every process this one
        // may signal. The wait reaps the child, so no zombie stays between runs.
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            int status = 0;
            waitpid(m_pid, &status, 0);
        }
    }
    const std::vector<int>& ports() const { return m_ports; }

private:
    pid_t m_pid = -1;
    std::vector<int> m_ports;
};

void collect(benchmark::State& state, int controllers, int passes) {
    if (qzt_bench::simulatorPath().empty()) {
        state.SkipWithError("qztsim not built");
        return;
    }
    qzt_bench::raiseDescriptorLimit(4096);
    for (auto _ : state) {
        Simulator sim(controllers, passes);
        if (static_cast<int>(sim.ports().size()) != controllers) {
            state.SkipWithError("qztsim did not start");
            return;
        }
        const std::string db = "records-" + std::to_string(controllers) + ".db";
        // Removes the database of an earlier run with its side files, -wal and -shm being SQLite's
        // own, so the drain starts without old records; unlink just fails on a missing file.
        for (const char* suffix : {"", "-wal", "-shm", ".owners"}) {
            unlink((db + suffix).c_str());
        }
        qztd::Config config;
        config.storeUrl = "sqlite://" + db;
        for (int port : sim.ports()) {
            qztd::DeviceConfig d;
            d.name = "lane-" + std::to_string(port);
            d.address = "127.0.0.1";
            d.port = port;
            d.pollMs = 100;
            config.devices.push_back(d);
        }
        std::FILE* devnull = std::fopen("/dev/null", "w");
        qztd::Logger log(false, devnull);
        // Baselines come before the collector is built, so its construction and start count
        // towards memory, CPU and wall time.
        const long rssBefore = qzt_bench::residentBytes();
        const double cpuBefore = processCpuSeconds();
        const auto start = Clock::now();
        qztd::Collector collector(config, log);
        std::string error;
        if (!collector.start(error)) {
            state.SkipWithError(error.c_str());
            std::fclose(devnull);
            return;
        }
        const int64_t want = static_cast<int64_t>(controllers) * passes;
        long rssPeak = rssBefore;
        auto deadline = start + std::chrono::seconds(240);
        // Sums the stored records of the devices every 20 ms until the expected total is there or
        // 240 seconds have passed. The memory peak is the highest of these samples.
        for (;;) {
            int64_t stored = 0;
            for (const auto& s : collector.snapshot()) {
                stored += s.stored;
            }
            rssPeak = std::max(rssPeak, qzt_bench::residentBytes());
            if (stored >= want || Clock::now() > deadline) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Wall and CPU time are both read before stop(), which keeps the shutdown out of the
        // figures.
        const double wall = std::chrono::duration<double>(Clock::now() - start).count();
        const double cpu = processCpuSeconds() - cpuBefore;
        collector.stop();
        std::fclose(devnull);
        // With UseManualTime this is the time reported, so simulator start and file cleanup aren't
        // in it.
        state.SetIterationTime(wall);
        state.counters["records"] = static_cast<double>(want);
        state.counters["records_per_s"] = static_cast<double>(want) / wall;
        // For 4000 records from 100 devices in 2 s of wall time with 0.5 s of CPU: 0.125 ms per
        // record and 0.25 percent per device.
        state.counters["cpu_ms_per_record"] = cpu * 1000 / static_cast<double>(want);
        state.counters["cpu_pct_per_device"] = cpu / wall * 100 / controllers;
        state.counters["rss_kib_per_device"] =
            static_cast<double>(rssPeak - rssBefore) / 1024 / controllers;
    }
}

void BM_CollectOneController(benchmark::State& state) {
    collect(state, 1, 200);
}
// One iteration is one full drain of 200 records; the fixed count keeps the library from repeating
// it to reach its minimum time.
BENCHMARK(BM_CollectOneController)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_Collect100Controllers(benchmark::State& state) {
    collect(state, 100, 40);
}
BENCHMARK(BM_Collect100Controllers)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    // Comes first because the simulator output and the databases have relative names and land in
    // the current directory.
    qzt_bench::useScratchDirectory();
    return qzt_bench::runBenchmarks(argc, argv);
}
