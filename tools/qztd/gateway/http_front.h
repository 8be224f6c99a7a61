// The HTTP front of qztd: cpp-httplib's routing and request parsing behind
// an event-driven acceptor that a slow or idle client cannot starve.
//
// One loop thread accepts connections and reads each request, head and body
// whole, before any worker sees it; a request that is not complete within
// the request deadline (counted from its first byte, or from the accept,
// never renewed by a trickle) is dropped.  Connections are capped per client
// address and in all; when the cap is reached, the connection that has been
// idle the longest between two keep-alive requests is closed first, and
// only when there is none is the newcomer refused.  A refusal (401, 429,
// 503) always closes its connection.  Complete requests go to a fixed pool
// of workers, which run the httplib handlers through Server::process_request
// on a stream over the bytes already read; so the handlers and their
// signature are exactly httplib's.  A handler may hand its connection over
// after the response head (handOver): the event streams then live apart from
// request handling and hold no worker.
//
// TLS: every byte of a connection goes through its Transport (the request
// reads, the responses, the refusals and the event streams), so a TLS
// session in non-blocking mode given by FrontLimits::transport takes the
// plain socket's place; the routing and the handlers stay as they are.
//
// Thread-safety: configure (routes, limits) before start(); the rest may be
// called from any thread.
#ifndef QZT_TOOLS_QZTD_GATEWAY_HTTP_FRONT_H
#define QZT_TOOLS_QZTD_GATEWAY_HTTP_FRONT_H

#include <httplib.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qztgw {

// The bytes of one connection, non-blocking: the plain socket by default.
// A TLS session (an OpenSSL SSL in non-blocking mode over the same socket)
// is one more kind, given by FrontLimits::transport; nothing else of the
// front or the handlers changes.
class Transport {
public:
    virtual ~Transport() = default;
    // Bytes read (0: the peer has closed), or -1 with errno EAGAIN when
    // nothing is there yet (or another errno for a failure).
    virtual ssize_t receive(char* buffer, size_t size) = 0;
    // Bytes sent, or -1 with errno EAGAIN when the socket takes none now.
    virtual ssize_t sendSome(const char* data, size_t size) = 0;
};

// The plain socket: recv and send, never raising SIGPIPE.
std::unique_ptr<Transport> plainTransport(int fd);

struct FrontLimits {
    std::chrono::milliseconds requestDeadline{10000};  // whole head and body
    std::chrono::milliseconds idleTimeout{5000};       // keep-alive between requests
    std::chrono::milliseconds writeTimeout{10000};     // a response not taken in this is dropped
    size_t maxPerClient = 32;      // connections (streams included) per client address
    size_t maxConnections = 4096;  // request connections in all
    size_t workers = 48;
    size_t maxHead = 16 * 1024;
    size_t maxBody = 16 * 1024;
    size_t keepAliveRequests = 100;
    // The transport of each accepted socket (which stays the front's to
    // close); null: plainTransport.
    std::function<std::unique_ptr<Transport>(int fd)> transport;
};

// A connection handed over by a handler: its socket and the client's address.
// The socket stays open, and counts against its client's cap, until the last
// copy of this is gone.
class HandedConnection {
public:
    virtual ~HandedConnection() = default;
    // For poll/epoll only: bytes go through transport().
    virtual int fd() const = 0;
    virtual Transport& transport() = 0;
    virtual const std::string& client() const = 0;
};

class HttpFront : public httplib::Server {
public:
    explicit HttpFront(const FrontLimits& limits);
    ~HttpFront() override;

    // Binds the listening socket (port 0: any free one); false with a reason.
    bool bindTo(const std::string& host, int port, std::string& reason);
    int boundPort() const { return m_port; }
    // Starts the loop and the workers.
    void start();
    // Closes every connection and joins the threads.  Connections handed
    // over stay with their new owner.
    void stopFront();
    // Serves a connected, non-blocking socket accepted elsewhere (the TLS
    // relay's side of a connection) as if it came from `client`; the front
    // owns and closes it.  From any thread, after start().
    void adopt(int fd, const std::string& client, int clientPort);

    // From a handler: once the response head is written, the connection
    // leaves request handling and `take` receives it (on the worker thread).
    // The response must carry no body; false when called outside a request
    // of this front.
    static bool handOver(httplib::Response& res,
                         std::function<void(std::shared_ptr<HandedConnection>)> take);
    // A header exactly as the client sent it (httplib percent-decodes header
    // values); "" when absent or sent more than once.  Outside a request of
    // a front, httplib's value.
    static std::string rawHeader(const httplib::Request& req, const std::string& name);

    // Extra post-routing work (the front keeps the one httplib slot).
    void addPostRouting(std::function<void(const httplib::Request&, httplib::Response&)> step);

    // Counts for the metrics and the tests.
    size_t openConnections();
    uint64_t refusedConnections() const { return m_refused; }
    uint64_t droppedSlow() const { return m_droppedSlow; }

private:
    struct Conn;
    struct Book;
    class RequestStream;
    enum class Phase { Reading, Idle, Busy };

    void loop();
    void workerLoop();
    void acceptAll();
    void admit(int fd, const std::string& client, int clientPort);
    void readFrom(const std::shared_ptr<Conn>& conn);
    void expire(std::chrono::steady_clock::time_point now);
    bool makeRoom();
    void refuse(Transport& transport, int status, const char* reason);
    void closeConn(const std::shared_ptr<Conn>& conn);
    void watch(const std::shared_ptr<Conn>& conn);
    void serve(const std::shared_ptr<Conn>& conn);
    // A complete request at the front of the buffer: its length, 0 when more
    // is needed, -1 (and a status) when it must be refused.
    long requestLength(const std::string& in, int& status) const;

    FrontLimits m_limits;
    int m_listen = -1;
    int m_epoll = -1;
    int m_idlePipe = -1;  // write end of httplib's idle pipe
    int m_wake = -1;      // eventfd: connections come back from the workers, or stop
    int m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::thread m_loop;
    std::vector<std::thread> m_workers;
    std::shared_ptr<Book> m_book;

    std::mutex m_mutex;  // guards what follows
    std::map<uint64_t, std::shared_ptr<Conn>> m_conns;
    std::deque<std::shared_ptr<Conn>> m_ready;     // complete requests for the workers
    std::deque<std::shared_ptr<Conn>> m_returned;  // back from the workers, keep-alive
    struct Adopted {
        int fd;
        std::string client;
        int port;
    };
    std::deque<Adopted> m_adopted;  // from adopt(), for the loop
    std::condition_variable m_readyChanged;
    std::map<std::string, size_t> m_busyPerClient;  // requests in the workers, by address
    uint64_t m_nextId = 1;

    std::vector<std::function<void(const httplib::Request&, httplib::Response&)>> m_postRouting;
    std::atomic<uint64_t> m_refused{0};
    std::atomic<uint64_t> m_droppedSlow{0};
};

}  // namespace qztgw

#endif  // QZT_TOOLS_QZTD_GATEWAY_HTTP_FRONT_H
