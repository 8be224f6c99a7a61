/*
 * Opens one UDP socket per simulated controller on loopback and answers command frames on them
 * from a single thread. The constructor binds the sockets and fills the per-controller vectors
 * before it starts serve(), which polls the sockets, hands each datagram to answer() and sends
 * back what that writes. The benchmark's thread and the serving thread meet in the backlog counts,
 * which fill(), left() and answer() touch under m_mutex. A record leaves the backlog by a delete
 * command, not by a read, so a client drains by alternating the two.
 */
#include "backlog_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace qzt_bench {

namespace {

const int kDevicesPerAddress = 10;
const int kServePollMs = 100;
// The serving thread ends by itself after this long, should a benchmark
// binary be stopped without running destructors.
const auto kServeLifetime = std::chrono::minutes(10);
const unsigned char kReadRecord = 0x07;
const unsigned char kGetRecordCount = 0x06;
const unsigned char kDeleteRecord = 0x22;
const size_t kRecordLength = 16;

// AC kind body xor sum CA into `out`; returns its length.
size_t answerFrame(unsigned char kind, const unsigned char* body, size_t length,
                   unsigned char* out) {
    // Writes length + 5 bytes, so the largest body used here, 18 bytes, gives 23. The xor and the
    // sum, kept modulo 256, run over the body alone: for the single byte 88 both come out as 88.
    size_t n = 0;
    out[n++] = 0xAC;
    out[n++] = kind;
    unsigned char x = 0;
    unsigned char s = 0;
    for (size_t i = 0; i < length; ++i) {
        out[n++] = body[i];
        x ^= body[i];
        s = static_cast<unsigned char>(s + body[i]);
    }
    out[n++] = x;
    out[n++] = s;
    out[n++] = 0xCA;
    return n;
}

}  // namespace

BacklogControllers::BacklogControllers(int count, int firstOctet) {
    m_ok = true;
    for (int i = 0; i < count; ++i) {
        const std::string ip = "127.0.0." + std::to_string(firstOctet + i / kDevicesPerAddress);
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = inet_addr(ip.c_str());
        socklen_t length = sizeof(local);
        // The port is still 0 at bind, so the kernel picks a free one and getsockname reads it
        // back for m_ports. On a failure the sockets already stored stay in m_fds for the
        // destructor to close.
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
            if (fd >= 0)
                close(fd);
            m_ok = false;
            break;
        }
        m_addresses.push_back(ip);
        m_fds.push_back(fd);
        m_ports.push_back(ntohs(local.sin_port));
    }
    m_backlog.assign(m_fds.size(), 0);
    m_serial.assign(m_fds.size(), 0);
    // Started last, since serve() reads m_fds without a lock.
    if (m_ok)
        m_thread = std::thread(&BacklogControllers::serve, this);
}

BacklogControllers::~BacklogControllers() {
    // The thread sees the flag after at most one poll timeout, 100 ms, plus the pass in hand. The
    // descriptors are closed after the join because serve() uses them until it returns.
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
    for (int fd : m_fds)
        close(fd);
}

void BacklogControllers::fill(int records) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (int& backlog : m_backlog)
        backlog = records;
}

int BacklogControllers::left(int i) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_backlog[static_cast<size_t>(i)];
}

size_t BacklogControllers::answer(size_t i, const unsigned char* request, size_t length,
                                  unsigned char* out) {
    static const unsigned char kSuccess[] = {0x88};
    if (length < 12 || request[0] != 0xA5)
        return 0;
    std::lock_guard<std::mutex> lock(m_mutex);
    int& backlog = m_backlog[i];
    switch (request[5]) {
        case kReadRecord: {
            if (backlog == 0)
                return answerFrame(0x02, kSuccess, 1, out);
            // BCD digits of the record's number: never the bytes CA AC that
            // would read as two glued frames.
            unsigned char body[2 + kRecordLength] = {0x00, kRecordLength};
            // The serial moves on with a delete, so repeated reads return the same record. Byte b
            // holds (serial + b) % 100 as two digits: serial 98 gives 98 99 00 01 and so on.
            const uint32_t serial = m_serial[i];
            for (size_t b = 0; b < kRecordLength; ++b) {
                const unsigned v = (serial + static_cast<unsigned>(b)) % 100;
                body[2 + b] = static_cast<unsigned char>((v / 10) << 4 | (v % 10));
            }
            size_t n = answerFrame(0x05, body, sizeof(body), out);
            // Nor as check bytes.
            while (out[n - 3] == 0xCA && out[n - 2] == 0xAC) {
                // One step is enough: it raises the sum from AC to AD, which ends the loop.
                ++body[sizeof(body) - 1];
                n = answerFrame(0x05, body, sizeof(body), out);
            }
            return n;
        }
        case kDeleteRecord:
            if (backlog > 0) {
                --backlog;
                ++m_serial[i];
            }
            return answerFrame(0x02, kSuccess, 1, out);
        case kGetRecordCount: {
            // High byte first: a backlog of 300 goes out as 01 2C.
            const unsigned char body[] = {0x88, static_cast<unsigned char>(backlog >> 8),
                                          static_cast<unsigned char>(backlog & 0xFF)};
            return answerFrame(0x02, body, sizeof(body), out);
        }
        default:
            return answerFrame(0x02, kSuccess, 1, out);
    }
}

void BacklogControllers::serve() {
    std::vector<pollfd> waiting(m_fds.size());
    unsigned char request[2048];
    unsigned char out[64];
    const auto end = std::chrono::steady_clock::now() + kServeLifetime;
    while (!m_stop && std::chrono::steady_clock::now() < end) {
        for (size_t i = 0; i < m_fds.size(); ++i)
            waiting[i] = pollfd{m_fds[i], POLLIN, 0};
        if (poll(waiting.data(), waiting.size(), kServePollMs) <= 0)
            continue;
        for (size_t i = 0; i < waiting.size(); ++i) {
            if ((waiting[i].revents & POLLIN) == 0)
                continue;
            // Everything waiting on this socket, so no controller starves.
            for (int k = 0; k < 64; ++k) {
                sockaddr_in from{};
                socklen_t fromLength = sizeof(from);
                const ssize_t got = recvfrom(m_fds[i], request, sizeof(request), MSG_DONTWAIT,
                                             reinterpret_cast<sockaddr*>(&from), &fromLength);
                // An empty socket ends its turn, as does the cap of 64 datagrams; poll reports it
                // again if more are waiting.
                if (got <= 0)
                    break;
                const size_t n = answer(i, request, static_cast<size_t>(got), out);
                if (n > 0)
                    sendto(m_fds[i], out, n, 0, reinterpret_cast<sockaddr*>(&from), fromLength);
            }
        }
    }
}

}  // namespace qzt_bench
