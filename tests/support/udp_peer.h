// A scripted UDP peer on loopback that plays a controller or an LED board.
#ifndef QZT_TESTS_SUPPORT_UDP_PEER_H
#define QZT_TESTS_SUPPORT_UDP_PEER_H

#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/test_util.h"

namespace qzt_test {

// One datagram of an answer, sent `delayMs` after the previous one (or after
// the request, for the first).
struct Datagram {
    Bytes bytes;
    int delayMs = 0;
};

// Binds a UDP socket to `bindIp` on a free port and answers every datagram
// it receives with what the handler returns, sent back to the sender.  Every
// request is recorded.  A background thread serves until destruction; all
// waits are bounded.
class UdpPeer {
public:
    using Handler = std::function<std::vector<Datagram>(const Bytes& request)>;

    explicit UdpPeer(const std::string& bindIp = "127.0.0.1");
    ~UdpPeer();
    UdpPeer(const UdpPeer&) = delete;
    UdpPeer& operator=(const UdpPeer&) = delete;

    uint16_t port() const { return m_port; }
    const std::string& ip() const { return m_ip; }

    // Replaces the answer script (default: stay silent).
    void setHandler(Handler handler);
    // Convenience scripts.
    void answerAlways(const Bytes& answer);
    void stayQuiet();

    // Requests received so far.
    std::vector<Bytes> requests();
    size_t requestCount();
    // Waits up to `timeoutMs` for at least `n` requests.
    bool waitForRequests(size_t n, int timeoutMs);
    // Address of the last sender (the client's socket).
    sockaddr_in lastSender();
    // Sends `bytes` from this peer's socket to `to`.
    void sendTo(const sockaddr_in& to, const Bytes& bytes);

private:
    void serve();

    std::string m_ip;
    int m_fd = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::condition_variable m_cv;
    Handler m_handler;
    std::vector<Bytes> m_requests;
    sockaddr_in m_lastSender{};
    std::thread m_thread;
};

}  // namespace qzt_test

#endif  // QZT_TESTS_SUPPORT_UDP_PEER_H
