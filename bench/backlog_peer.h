// Parking controllers with a backlog of pass records, for the drain
// benchmarks: one UDP socket per controller, all served by one thread.
#ifndef QZT_BENCH_BACKLOG_PEER_H
#define QZT_BENCH_BACKLOG_PEER_H

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qzt_bench {

// `count` controllers, ten per loopback address from 127.0.0.<firstOctet>
// on (the library opens at most ten devices per address), each on its own
// free port.  Every controller answers at once, from its own address:
//   - command 7 (read record) with the oldest record, AC 05 00 10 <16 bytes>
//     <xor> <sum> CA, or the status answer when the backlog is empty;
//   - command 0x22 (delete record) by dropping the oldest record, AC 02 88 ..;
//   - command 6 (record count) with AC 02 88 <count, 2 bytes> <xor> <sum> CA;
//   - any other command frame with the status answer AC 02 88 88 88 CA.
// Every answer carries its real check bytes.
class BacklogControllers {
public:
    BacklogControllers(int count, int firstOctet);
    ~BacklogControllers();
    BacklogControllers(const BacklogControllers&) = delete;
    BacklogControllers& operator=(const BacklogControllers&) = delete;

    bool ok() const { return m_ok; }
    int size() const { return static_cast<int>(m_fds.size()); }
    const std::string& address(int i) const { return m_addresses[static_cast<size_t>(i)]; }
    short port(int i) const { return static_cast<short>(m_ports[static_cast<size_t>(i)]); }

    // Gives every controller a backlog of `records` records.
    void fill(int records);
    // Records left at controller i.
    int left(int i);

private:
    void serve();
    size_t answer(size_t i, const unsigned char* request, size_t length, unsigned char* out);

    std::vector<std::string> m_addresses;
    std::vector<int> m_fds;
    std::vector<uint16_t> m_ports;
    std::mutex m_mutex;
    std::vector<int> m_backlog;      // guarded by m_mutex
    std::vector<uint32_t> m_serial;  // next record number per controller
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    bool m_ok = false;
};

}  // namespace qzt_bench

#endif  // QZT_BENCH_BACKLOG_PEER_H
