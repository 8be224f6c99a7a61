// The exactly-once drain step (tools/common/drain.h) against the simulator,
// without a store: records per second on the normal path in both wait modes
// (with and without the record counts of verify_deletions), and the cost of
// the rare path, a read that repeats a stored record and so waits out the
// quiet window before it is believed.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <qztsdk/UdpTunnel.h>
#include <qztsdk/VokUdpObj.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "drain.h"
#include "support_peers.h"

namespace {

using Clock = std::chrono::steady_clock;

// qztsim with one controller of `passes` records.
class Simulator {
public:
    // Starts the simulator with its standard output going to a file, then reads that file until it
    // announces its port. After 10 s without that, m_port stays 0, which callers must check.
    explicit Simulator(int passes) {
        const std::string out = "drain-sim.out";
        // Without this the parent could read the output of an earlier run before the child
        // truncates the file, and take its "ready" and its old port for the new ones.
        unlink(out.c_str());
        std::vector<std::string> argv{qzt_bench::simulatorPath(), "--duration",   "300", "--passes",
                                      std::to_string(passes),     "--controller", "0"};
        m_pid = fork();
        if (m_pid == 0) {
            int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 1);
            std::vector<char*> args;
            for (auto& a : argv) {
                args.push_back(a.data());
            }
            // execv needs a null pointer after the last argument. The others point into the
            // strings of argv, which stay alive until the exec.
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < deadline && m_port == 0) {
            std::ifstream in(out);
            std::string text((std::istreambuf_iterator<char>(in)), {});
            // The first line holds a word and then address:port. Waiting for "ready" with its
            // newline ensures that line is fully written before the digits after the colon are
            // parsed.
            if (text.find("ready\n") != std::string::npos) {
                std::istringstream lines(text);
                std::string kind, address;
                lines >> kind >> address;
                m_port = std::stoi(address.substr(address.find(':') + 1));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ~Simulator() {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            int status = 0;
            // Waiting for the exit matters because the next Simulator uses the same output file.
            waitpid(m_pid, &status, 0);
        }
    }
    int port() const { return m_port; }

private:
    pid_t m_pid = -1;
    int m_port = 0;
};

std::unique_ptr<CVokUdpObj> openDevice(int port, qzt::WaitMode mode) {
    char ip[] = "127.0.0.1";
    // The cast keeps the 16 bits of the port, though large ones turn negative: 40001 becomes
    // -25535.
    auto device = std::make_unique<CVokUdpObj>(ip, static_cast<short>(port));
    auto* tunnel = new UdpTunnel("127.0.0.1", static_cast<short>(port));
    tunnel->open();
    tunnel->setWaitMode(mode);
    device->setDataTunnel(tunnel);
    return device;
}

// Args: wait mode (0 polling, 1 event), verify_deletions (0, 1).
void BM_DrainNormalPath(benchmark::State& state) {
    if (qzt_bench::simulatorPath().empty()) {
        state.SkipWithError("qztsim not built");
        return;
    }
    const qzt::WaitMode mode = state.range(0) == 1 ? qzt::WaitMode::Event : qzt::WaitMode::Polling;
    // An answered exchange under polling takes about 40 ms, the floor given in exchange_bench.cpp.
    // With at least a read and a deletion per record, 300 records already need some 24 s, and 2000
    // would need 160 s.
    const int passes = mode == qzt::WaitMode::Event ? 2000 : 300;
    for (auto _ : state) {
        // Each iteration needs its own simulator, because the drain empties the one it ran
        // against.
        Simulator sim(passes);
        if (sim.port() == 0) {
            state.SkipWithError("qztsim did not start");
            return;
        }
        auto device = openDevice(sim.port(), mode);
        qzttools::DrainOptions options;
        options.verifyDeletions = state.range(1) == 1;
        qzttools::RecordDrain drain(*device, "", options);
        int stored = 0;
        int quiet = 0;
        const auto start = Clock::now();
        // The bound only stops a drain that never reports Empty; for 2000 records it allows 4010
        // steps.
        for (int i = 0; i < 2 * passes + 10; ++i) {
            // The callback counts the record and accepts it, so no storage cost enters the
            // figures.
            auto s = drain.step([&](const std::string&) { return ++stored > 0; });
            quiet += s.quietRead ? 1 : 0;
            if (s.outcome == qzttools::RecordDrain::Outcome::Empty ||
                s.outcome == qzttools::RecordDrain::Outcome::DeviceFailed) {
                break;
            }
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        // Only the drain loop is reported; starting the simulator and opening the device stay
        // outside.
        state.SetIterationTime(seconds);
        state.counters["records"] = stored;
        state.counters["records_per_s"] = stored / seconds;
        state.counters["quiet_reads"] = quiet;
    }
}
BENCHMARK(BM_DrainNormalPath)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"event", "verify"})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// The rare path: the oldest record is the last one stored (a lost
// deletion): the step waits the quiet window, reads again and deletes.
void BM_RepeatedRecordStep(benchmark::State& state) {
    if (qzt_bench::simulatorPath().empty()) {
        state.SkipWithError("qztsim not built");
        return;
    }
    const qzt::WaitMode mode = state.range(0) == 1 ? qzt::WaitMode::Event : qzt::WaitMode::Polling;
    // Each iteration uses up one record, so ten iterations stay well within these 100 and do not
    // run into an empty controller.
    Simulator sim(100);
    if (sim.port() == 0) {
        state.SkipWithError("qztsim did not start");
        return;
    }
    auto device = openDevice(sim.port(), mode);
    // One drain object serves all iterations, since it is the one that has to recognise the
    // repeated record from the step before.
    qzttools::RecordDrain drain(*device, "");
    auto persist = [](const std::string&) { return true; };
    double normal = 0;
    int normalSteps = 0;
    for (auto _ : state) {
        // Stored, but its deletion refused: the next read repeats it.
        const auto t0 = Clock::now();
        // The second callback answers false, which leaves the record on the controller. This step
        // is timed apart, as the figure to compare the repeat with.
        drain.step(persist, [] { return false; });
        normal += std::chrono::duration<double>(Clock::now() - t0).count();
        ++normalSteps;
        const auto start = Clock::now();
        auto s = drain.step(persist);
        // Only the second step of the pair counts as the iteration's time.
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        // Both conditions are checked so that a step which skipped the quiet window cannot pass as
        // a measurement of it.
        if (s.outcome != qzttools::RecordDrain::Outcome::AlreadyStored || !s.quietRead) {
            state.SkipWithError("the repeated record did not take the rare path");
            return;
        }
    }
    state.counters["normal_step_ms"] = 1000 * normal / normalSteps;
    state.counters["late_answer_ms"] = qzttools::kDefaultLateAnswerMs;
}
BENCHMARK(BM_RepeatedRecordStep)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("event")
    ->Iterations(10)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
