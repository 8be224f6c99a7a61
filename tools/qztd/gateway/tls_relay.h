// HTTPS for the HTTP front: a TLS listener whose connections, once their
// handshake is done, are relayed as plain bytes to the front over a socket
// pair, with the client's own address.  The front's deadlines, caps and
// routing stay exactly as for plain HTTP; each TLS connection holds one relay
// thread, capped in number, with time limits on the handshake and on every
// read and write of the client.
//
// Thread-safety: start() and stop() from one thread.
#ifndef QZT_TOOLS_QZTD_GATEWAY_TLS_RELAY_H
#define QZT_TOOLS_QZTD_GATEWAY_TLS_RELAY_H

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace qztgw {

class HttpFront;

class TlsRelay {
public:
    TlsRelay(std::string certFile, std::string keyFile, size_t maxConnections);
    ~TlsRelay();

    // Loads the certificate and key and listens; false with a reason.
    bool bindTo(const std::string& host, int port, std::string& reason);
    int boundPort() const { return m_port; }
    // Accepts and relays to `front` (which must be running) until stop().
    void start(HttpFront& front);
    void stop();

private:
    struct Link;
    void acceptLoop();
    void relay(const std::shared_ptr<Link>& link);
    void reap(bool all);

    std::string m_cert;
    std::string m_key;
    size_t m_max;
    void* m_ctx = nullptr;  // SSL_CTX
    int m_listen = -1;
    int m_wake[2] = {-1, -1};
    int m_port = 0;
    HttpFront* m_front = nullptr;
    std::atomic<bool> m_stopping{false};
    std::thread m_acceptor;
    std::mutex m_mutex;
    std::list<std::shared_ptr<Link>> m_links;
};

}  // namespace qztgw

#endif  // QZT_TOOLS_QZTD_GATEWAY_TLS_RELAY_H
