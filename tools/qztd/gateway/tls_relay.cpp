/*
 * Terminates TLS for the HTTP front, with one acceptor thread and one relay thread per client.
 * bindTo() must succeed before start(); start() runs acceptLoop(), which puts a Link for each
 * client into m_links and gives it a thread running relay(). That thread does the handshake, hands
 * one end of a socket pair to the front and copies bytes both ways until a side closes or
 * m_stopping is set. reap() joins the threads that have ended. stop() joins the acceptor first and
 * the relays after it, so no link can appear while they are being joined.
 */
#include "tls_relay.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "http_front.h"
#include "sockets.h"

namespace qztgw {

namespace {

// The handshake, and any one read or write of the client once it has begun,
// must be done within this; a client slower than that is dropped.
constexpr int kClientTimeoutSeconds = 10;
constexpr int kPollMs = 500;  // how often a quiet relay looks at stop()
constexpr size_t kChunk = 16 * 1024;

// Takes the oldest entry of this thread's OpenSSL error queue and drops the rest, so a later
// failure is not explained by a stale entry. With an empty queue the text is "unknown error".
std::string opensslError() {
    const unsigned long code = ERR_get_error();
    char text[256] = "unknown error";
    if (code != 0) {
        ERR_error_string_n(code, text, sizeof text);
    }
    ERR_clear_error();
    return text;
}

bool writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        // send() may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error return instead of a SIGPIPE.
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool sslWriteAll(SSL* ssl, const char* data, size_t size) {
    while (size > 0) {
        // The client socket blocks with a send timeout, so a client that stops reading shows up
        // here as n <= 0. The cast to int is lossless because relay() passes at most kChunk bytes.
        const int n = SSL_write(ssl, data, static_cast<int>(size));
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

// One client connection, shared by m_links and its relay thread. The thread sets `done` as its
// last step, and reap() takes that as the sign that a join will not wait long.
struct TlsRelay::Link {
    int client = -1;  // the client's TCP socket
    int plain = -1;   // our end of the pair; the front has the other
    std::string address;
    int port = 0;
    std::thread thread;
    std::atomic<bool> done{false};
};

TlsRelay::TlsRelay(std::string certFile, std::string keyFile, size_t maxConnections)
    : m_cert(std::move(certFile)), m_key(std::move(keyFile)), m_max(maxConnections) {}

TlsRelay::~TlsRelay() {
    stop();
    if (m_listen >= 0) {
        ::close(m_listen);
    }
    for (int& fd : m_wake) {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }
    SSL_CTX_free(static_cast<SSL_CTX*>(m_ctx));
}

bool TlsRelay::bindTo(const std::string& host, int port, std::string& reason) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    // Stored at once, so the destructor frees the context whichever of the returns below is taken.
    m_ctx = ctx;
    if (ctx == nullptr) {
        reason = "cannot start TLS: " + opensslError();
        return false;
    }
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    if (SSL_CTX_use_certificate_chain_file(ctx, m_cert.c_str()) != 1) {
        reason = "cannot use the certificate " + m_cert + ": " + opensslError();
        return false;
    }
    if (SSL_CTX_use_PrivateKey_file(ctx, m_key.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx) != 1) {
        reason = "cannot use the key " + m_key + " with " + m_cert + ": " + opensslError();
        return false;
    }
    const int fd = listenSocket(host, port, 0, m_port, reason);
    if (fd < 0) {
        return false;
    }
    if (pipe2(m_wake, O_CLOEXEC) != 0) {
        reason =
            "cannot listen on " + host + ":" + std::to_string(port) + ": " + std::strerror(errno);
        ::close(fd);
        return false;
    }
    m_listen = fd;
    return true;
}

void TlsRelay::start(HttpFront& front) {
    m_front = &front;
    m_acceptor = std::thread([this] { acceptLoop(); });
}

void TlsRelay::stop() {
    // Only the first call does the work; the destructor calls stop() again and returns here.
    if (m_stopping.exchange(true)) {
        return;
    }
    if (m_wake[1] >= 0) {
        (void)!::write(m_wake[1], "x", 1);
    }
    if (m_acceptor.joinable()) {
        m_acceptor.join();
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& link : m_links) {
            ::shutdown(link->client, SHUT_RDWR);  // wakes a relay waiting on the client
        }
    }
    reap(true);
}

void TlsRelay::reap(bool all) {
    // Links are moved out under the lock and joined after it is released, so m_mutex is never held
    // while a thread winds down.
    std::list<std::shared_ptr<Link>> finished;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto it = m_links.begin(); it != m_links.end();) {
            if (all || (*it)->done) {
                finished.push_back(*it);
                it = m_links.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const auto& link : finished) {
        if (link->thread.joinable()) {
            link->thread.join();
        }
    }
}

void TlsRelay::acceptLoop() {
    while (!m_stopping) {
        pollfd fds[2] = {{m_listen, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        // The byte in the wake pipe is never read. stop() sets m_stopping before writing it, so
        // the `continue` ends the loop. A quiet listener comes here every 500 ms and reaps.
        if (::poll(fds, 2, kPollMs) <= 0 || (fds[1].revents & POLLIN) != 0) {
            reap(false);
            continue;
        }
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        const int fd = accept4(m_listen, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        // Finished links count towards m_max until they are reaped, so they go before the cap is
        // tested.
        reap(false);
        auto link = std::make_shared<Link>();
        link->client = fd;
        link->address = addressText(peer, link->port);
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_links.size() >= m_max) {
            ::close(fd);  // at the cap: the newcomer waits for a free place
            continue;
        }
        m_links.push_back(link);
        // The thread holds its own shared_ptr, so the Link outlives its removal from m_links.
        link->thread = std::thread([this, link] { relay(link); });
    }
}

void TlsRelay::relay(const std::shared_ptr<Link>& link) {
    timeval limit{kClientTimeoutSeconds, 0};
    setsockopt(link->client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(link->client, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    int yes = 1;
    setsockopt(link->client, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(m_ctx));
    int pair[2] = {-1, -1};
    // The tests run in order, and the pair is made only after a completed handshake, so the front
    // never sees a client that failed it.
    if (ssl != nullptr && SSL_set_fd(ssl, link->client) == 1 && SSL_accept(ssl) == 1 &&
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0) {
        fcntl(pair[1], F_SETFL, fcntl(pair[1], F_GETFL) | O_NONBLOCK);
        link->plain = pair[0];
        // The front gets pair[1]; this thread closes only its own end, pair[0].
        m_front->adopt(pair[1], link->address, link->port);
        char buffer[kChunk];
        while (!m_stopping) {
            pollfd fds[2] = {{link->client, POLLIN, 0}, {link->plain, POLLIN, 0}};
            // Bytes OpenSSL has already decrypted are invisible to poll(), so waiting on the
            // socket could stall them. While some are pending poll() is skipped, the revents stay
            // 0 and only the client side is served in that round.
            const int ready = SSL_pending(ssl) > 0 ? 1 : ::poll(fds, 2, kPollMs);
            if (ready < 0 && errno != EINTR) {
                break;
            }
            if (SSL_pending(ssl) > 0 || (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                const int n = SSL_read(ssl, buffer, sizeof buffer);
                if (n <= 0 || !writeAll(link->plain, buffer, static_cast<size_t>(n))) {
                    break;
                }
            }
            // POLLHUP also comes here, so what the front wrote before closing is still read and
            // sent; recv() then returns 0 and ends the relay.
            if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                const ssize_t n = ::recv(link->plain, buffer, sizeof buffer, 0);
                if (n <= 0 || !sslWriteAll(ssl, buffer, static_cast<size_t>(n))) {
                    break;
                }
            }
        }
        SSL_shutdown(ssl);
    }
    ERR_clear_error();
    SSL_free(ssl);
    if (link->plain >= 0) {
        ::close(link->plain);
    }
    ::close(link->client);
    link->done = true;
}

}  // namespace qztgw
