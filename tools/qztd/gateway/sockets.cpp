/*
 * Opens listening TCP sockets and turns socket addresses into text and port. listenSocket resolves
 * the host, binds to the first address found, and reads the bound address back through addressText
 * to learn the port.
 */
#include "sockets.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qztgw {

// For a family other than IPv4 and IPv6, `port` keeps the value the caller gave it.
std::string addressText(const sockaddr_storage& address, int& port) {
    char text[INET6_ADDRSTRLEN] = "";
    if (address.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&address);
        inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        port = ntohs(in->sin_port);
    } else if (address.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address);
        inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
        port = ntohs(in6->sin6_port);
    }
    return text;
}

int listenSocket(const std::string& host, int port, int flags, int& boundPort,
                 std::string& reason) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr) {
        reason = "cannot resolve " + host;
        return -1;
    }
    int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
    int yes = 1;
    // The chain stops at the first failing call. SO_REUSEADDR must come before bind to have
    // effect: it lets a restarted process take the port while old connections are still in
    // TIME_WAIT.
    bool ok = fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) == 0 &&
              ::bind(fd, found->ai_addr, found->ai_addrlen) == 0 && ::listen(fd, 1024) == 0;
    freeaddrinfo(found);
    if (!ok) {
        reason = "cannot listen on " + host + ":" + service + ": " + std::strerror(errno);
        if (fd >= 0) {
            ::close(fd);
        }
        return -1;
    }
    // With port 0 the kernel picks the port during bind, so the number is known only from the
    // socket itself.
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
    addressText(bound, boundPort);
    return fd;
}

}  // namespace qztgw
