// Socket helpers shared by the HTTP front and the TLS relay.
#ifndef QZT_TOOLS_QZTD_GATEWAY_SOCKETS_H
#define QZT_TOOLS_QZTD_GATEWAY_SOCKETS_H

#include <sys/socket.h>

#include <string>

namespace qztgw {

// The numeric address of `address` (IPv4 or IPv6; empty for another
// family), its port put into `port`.
std::string addressText(const sockaddr_storage& address, int& port);

// A TCP socket listening on host:port (port 0: a free one), made with the
// extra socket(2) type `flags` (SOCK_NONBLOCK, ...), close-on-exec; the port
// it got goes into `boundPort`.  -1 with `reason` when it cannot be made.
int listenSocket(const std::string& host, int port, int flags, int& boundPort, std::string& reason);

}  // namespace qztgw

#endif
