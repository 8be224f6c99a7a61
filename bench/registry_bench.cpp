// The registry and the footprint of a device: lookup time per call with 1
// and with 1,000 open handles, and the memory and descriptors that one open
// device costs.
//
// 1,000 devices need 100 loopback addresses (at most 10 devices per address);
// each address is served by its own responder thread, which confirms every
// command, the open probe included.  The binary runs with one malloc arena so
// that mallinfo2 sees the allocations of every thread.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <qztsdk/UdpTunnel.h>
#include <qztsdk/VokDll.h>
#include <qztsdk/VokUdpObj.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support_peers.h"

using qzt_bench::LoopbackResponder;

namespace {

const int kDevicesPerAddress = 10;
const int kManyHandles = 1000;
const int kAddresses = kManyHandles / kDevicesPerAddress;

// The open devices, device i at address i / 10.
class Registry {
public:
    Registry() : m_responder(qzt_bench::loopbackAddresses(kAddresses)) {}

    bool ok() const { return m_responder.ok(); }
    int size() const { return static_cast<int>(m_handles.size()); }
    const std::vector<QZT_SDK_HANDLE>& handles() const { return m_handles; }
    const std::string& address(int i) const {
        return m_responder.address(static_cast<size_t>(i / kDevicesPerAddress));
    }

    // Opens or closes devices until `count` are open; false when an open
    // fails.  New devices are opened one address after the other on each
    // address's own thread.
    bool resize(int count) {
        while (size() > count) {
            QZT_Park_CloseDevice(m_handles.back());
            m_handles.pop_back();
        }
        const int have = size();
        if (have == count) {
            return true;
        }
        std::vector<QZT_SDK_HANDLE> opened(static_cast<size_t>(count), 0);
        std::vector<std::thread> openers;
        for (int a = have / kDevicesPerAddress; a * kDevicesPerAddress < count; ++a) {
            openers.emplace_back([&, a] {
                const int first = std::max(have, a * kDevicesPerAddress);
                const int last = std::min(count, (a + 1) * kDevicesPerAddress);
                for (int i = first; i < last; ++i) {
                    opened[static_cast<size_t>(i)] = QZT_Park_OpenDevice_TCP(
                        address(i).c_str(), m_responder.port(static_cast<size_t>(a)));
                }
            });
        }
        for (std::thread& opener : openers) {
            opener.join();
        }
        bool all = true;
        for (int i = have; i < count; ++i) {
            m_handles.push_back(opened[static_cast<size_t>(i)]);
            all = all && opened[static_cast<size_t>(i)] != 0;
        }
        return all;
    }

private:
    LoopbackResponder m_responder;
    std::vector<QZT_SDK_HANDLE> m_handles;
};

Registry& registry() {
    static Registry instance;
    return instance;
}

// Brings the registry to `count` handles, or marks the benchmark failed.
bool prepare(benchmark::State& state, int count) {
    if (!registry().ok() || !registry().resize(count)) {
        state.SkipWithError("could not open the devices");
        return false;
    }
    return true;
}

// The open handles in a shuffled order, so that successive lookups do not
// walk the same path of the map.
std::vector<QZT_SDK_HANDLE> shuffledHandles() {
    std::vector<QZT_SDK_HANDLE> handles = registry().handles();
    std::shuffle(handles.begin(), handles.end(), std::mt19937(9));
    return handles;
}

// Values that no open returned: one byte past each open object's address.
std::vector<QZT_SDK_HANDLE> unregisteredHandles() {
    std::vector<QZT_SDK_HANDLE> handles = shuffledHandles();
    for (QZT_SDK_HANDLE& h : handles) {
        h += 1;
    }
    return handles;
}

// Calls `call(handle)` once per iteration, on each of `handles` in turn.
template <typename Call>
void cycleThrough(benchmark::State& state, const std::vector<QZT_SDK_HANDLE>& handles, Call call) {
    size_t next = 0;
    for (auto _ : state) {
        call(handles[next]);
        next = next + 1 == handles.size() ? 0 : next + 1;
    }
}

// The process's resident and heap bytes and open descriptors when it was
// made; report() sets their growth per device since then as counters.
class FootprintMeter {
public:
    FootprintMeter()
        : m_resident(qzt_bench::residentBytes()),
          m_heap(qzt_bench::heapBytesInUse()),
          m_descriptors(qzt_bench::openDescriptors()) {}

    void report(benchmark::State& state, double devices) const {
        state.counters["rss_B/dev"] =
            static_cast<double>(qzt_bench::residentBytes() - m_resident) / devices;
        state.counters["heap_B/dev"] =
            static_cast<double>(qzt_bench::heapBytesInUse() - m_heap) / devices;
        state.counters["fds/dev"] =
            static_cast<double>(qzt_bench::openDescriptors() - m_descriptors) / devices;
    }

private:
    long m_resident;
    long m_heap;
    int m_descriptors;
};

// Memory and descriptors of device objects with their open tunnels, built
// directly on this thread (no probe, no registry): resident and heap bytes
// per device, and the sizes of the two objects.
void BM_DeviceFootprint(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    for (auto _ : state) {
        const FootprintMeter meter;
        std::vector<CVokUdpObj*> devices;
        char ip[] = "127.0.0.1";
        for (int i = 0; i < count; ++i) {
            UdpTunnel* tunnel = new UdpTunnel(ip, 9);
            if (!tunnel->open()) {
                delete tunnel;
                state.SkipWithError("could not open a tunnel");
                break;
            }
            CVokUdpObj* device = new CVokUdpObj(ip, 9);
            device->setDataTunnel(tunnel);
            devices.push_back(device);
        }
        meter.report(state, devices.empty() ? 1 : static_cast<double>(devices.size()));
        state.counters["sizeof_obj+tunnel"] =
            static_cast<double>(sizeof(CVokUdpObj) + sizeof(UdpTunnel));
        for (CVokUdpObj* device : devices) {
            device->m_dataTunnel->close();
            delete device;
        }
    }
}
BENCHMARK(BM_DeviceFootprint)
    ->ArgName("devices")
    ->Arg(kManyHandles)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// GetParkVok on open handles.
void BM_LookupRegistered(benchmark::State& state) {
    if (!prepare(state, static_cast<int>(state.range(0)))) {
        return;
    }
    cycleThrough(state, shuffledHandles(),
                 [](QZT_SDK_HANDLE h) { benchmark::DoNotOptimize(GetParkVok(h)); });
}

// GetParkVok on values that are not registered.
void BM_LookupUnregistered(benchmark::State& state) {
    if (!prepare(state, static_cast<int>(state.range(0)))) {
        return;
    }
    cycleThrough(state, unregisteredHandles(),
                 [](QZT_SDK_HANDLE h) { benchmark::DoNotOptimize(GetParkVok(h)); });
}

// A plain call on an unregistered handle: the whole exported path up to the
// refusal (return code 9, nothing sent).
void BM_PlainCallUnregistered(benchmark::State& state) {
    if (!prepare(state, static_cast<int>(state.range(0)))) {
        return;
    }
    char buffer[32];
    cycleThrough(state, unregisteredHandles(), [&buffer](QZT_SDK_HANDLE h) {
        benchmark::DoNotOptimize(QZT_Park_ReadTime(h, buffer, sizeof(buffer)));
    });
}

// The count of devices at one address, which every open makes: a walk over
// all entries.
void BM_CountByAddress(benchmark::State& state) {
    if (!prepare(state, static_cast<int>(state.range(0)))) {
        return;
    }
    std::string ip = registry().address(0);
    int found = 0;
    for (auto _ : state) {
        int count = 0;
        benchmark::DoNotOptimize(GetParkVok(&ip[0], count));
        found = count;
    }
    state.counters["found"] = found;
}

// Memory and descriptors of complete opens through the registry: from 1 to
// 1,000 open handles (each with its probe exchange).
void BM_OpenFootprint(benchmark::State& state) {
    if (!prepare(state, 1)) {
        return;
    }
    for (auto _ : state) {
        const FootprintMeter meter;
        if (!registry().resize(kManyHandles)) {
            state.SkipWithError("could not open the devices");
            break;
        }
        meter.report(state, kManyHandles - 1);
    }
}

// With one open handle first, then with 1,000.
BENCHMARK(BM_LookupRegistered)->ArgName("handles")->Arg(1);
BENCHMARK(BM_LookupUnregistered)->ArgName("handles")->Arg(1);
BENCHMARK(BM_PlainCallUnregistered)->ArgName("handles")->Arg(1);
BENCHMARK(BM_CountByAddress)->ArgName("handles")->Arg(1);
BENCHMARK(BM_OpenFootprint)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LookupRegistered)->ArgName("handles")->Arg(kManyHandles);
BENCHMARK(BM_LookupUnregistered)->ArgName("handles")->Arg(kManyHandles);
BENCHMARK(BM_PlainCallUnregistered)->ArgName("handles")->Arg(kManyHandles);
BENCHMARK(BM_CountByAddress)->ArgName("handles")->Arg(kManyHandles);
// Lookups from several threads at once: the registry's lock is shared.
BENCHMARK(BM_LookupRegistered)->ArgName("handles")->Arg(kManyHandles)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    mallopt(M_ARENA_MAX, 1);
    qzt_bench::useScratchDirectory();
    // 1,000 device sockets, 1,000 more built directly, 100 responder sockets.
    qzt_bench::raiseDescriptorLimit(4096);
    return qzt_bench::runBenchmarks(argc, argv);
}
