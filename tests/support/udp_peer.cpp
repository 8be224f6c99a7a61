/*
 * Runs a UDP socket on a background thread that records each datagram and plays the current
 * handler's answers back to its sender. The test thread changes the handler and reads the records
 * through the public methods; m_mutex guards the handler, the requests and the last sender, and
 * m_cv signals new requests.
 */
#include "support/udp_peer.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

namespace qzt_test {

UdpPeer::UdpPeer(const std::string& bindIp) : m_ip(bindIp) {
    m_fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (m_fd < 0)
        throw std::runtime_error("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Port 0 lets the system pick a free one; getsockname below reads back which.
    addr.sin_port = 0;
    inet_pton(AF_INET, bindIp.c_str(), &addr.sin_addr);
    if (bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(m_fd);
        throw std::runtime_error("bind " + bindIp);
    }
    socklen_t len = sizeof(addr);
    getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len);
    m_port = ntohs(addr.sin_port);
    // Started last, because serve() uses the socket at once.
    m_thread = std::thread([this] { serve(); });
}

UdpPeer::~UdpPeer() {
    m_stop = true;
    // Joining before the close keeps serve() from touching a closed descriptor. The wait includes
    // any answer delays still being played.
    m_thread.join();
    ::close(m_fd);
}

void UdpPeer::setHandler(Handler handler) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_handler = std::move(handler);
}

void UdpPeer::answerAlways(const Bytes& answer) {
    // The answer is captured by value, as the handler outlives this call.
    setHandler([answer](const Bytes&) { return std::vector<Datagram>{{answer, 0}}; });
}

void UdpPeer::stayQuiet() {
    setHandler(nullptr);
}

std::vector<Bytes> UdpPeer::requests() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

size_t UdpPeer::requestCount() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests.size();
}

bool UdpPeer::waitForRequests(size_t n, int timeoutMs) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // Requests are counted since construction, so ones that came before the call satisfy it at
    // once; false means the time ran out.
    return m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                         [&] { return m_requests.size() >= n; });
}

sockaddr_in UdpPeer::lastSender() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lastSender;
}

void UdpPeer::sendTo(const sockaddr_in& to, const Bytes& bytes) {
    sendto(m_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
}

void UdpPeer::serve() {
    uint8_t buffer[4096];
    while (!m_stop) {
        pollfd pfd{m_fd, POLLIN, 0};
        // The 10 ms limit lets the loop notice m_stop when no traffic comes.
        if (poll(&pfd, 1, 10) <= 0)
            continue;
        sockaddr_in from{};
        socklen_t len = sizeof(from);
        ssize_t n =
            recvfrom(m_fd, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0)
            continue;
        Bytes request(buffer, buffer + n);
        Handler handler;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_requests.push_back(request);
            m_lastSender = from;
            // Working on a copy lets the handler run unlocked, so it may itself call requests() or
            // setHandler().
            handler = m_handler;
        }
        m_cv.notify_all();
        if (!handler)
            continue;
        for (const Datagram& d : handler(request)) {
            // Delays add up: 0, 20 and 30 send at about 0, 20 and 50 ms. Requests arriving
            // meanwhile wait in the socket.
            if (d.delayMs > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(d.delayMs));
            sendTo(from, d.bytes);
        }
    }
}

}  // namespace qzt_test
