/*
 * Serves HTTP/1.1 connections with one epoll thread, which accepts and buffers, and a pool of
 * workers, which run httplib's handlers on requests already complete in memory. A connection's
 * phase says who may use its buffer: the loop while it is Reading or Idle, one worker while it is
 * Busy. It goes to the workers through m_ready and comes back through m_returned, followed by a
 * write to the eventfd that wakes the loop. m_mutex guards the table and the queues. bindTo must
 * come before start, and stopFront joins the threads before it clears the table.
 */
#include "http_front.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "sockets.h"

namespace qztgw {

namespace {

using Clock = std::chrono::steady_clock;

// Values of epoll_event.data.u64 that are not connections. Connection ids start above them:
// m_nextId begins at 1, so the first id given by admit is 2 + kWakeKey = 3.
constexpr uint64_t kListenKey = 0;
constexpr uint64_t kWakeKey = 1;
constexpr int kEventBatch = 256;
constexpr auto kTick = std::chrono::milliseconds(100);  // deadlines are checked this often
constexpr size_t kReadChunk = 16 * 1024;
// Descriptors kept back for the store, the devices and the logs when the
// connection cap is fitted to the process's limit.
constexpr rlim_t kSpareDescriptors = 128;

// What a worker knows about the request it serves; reached by the static
// calls of HttpFront from inside the handlers.
struct RequestContext {
    const std::string* head = nullptr;
    std::function<void(std::shared_ptr<HandedConnection>)> take;
    bool close = false;
};
// Set by serve around process_request and null otherwise, which is how handOver and rawHeader tell
// that no request of a front is being served. The context and the head it points to are locals of
// serve, so neither may be kept by a handler.
thread_local RequestContext* t_context = nullptr;

bool sameNameIgnoringCase(const char* a, size_t length, const std::string& b) {
    if (length != b.size()) {
        return false;
    }
    for (size_t i = 0; i < length; ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// Each header line of a request head after its request line.
template <typename Visit>
void forEachHeader(const std::string& head, Visit visit) {
    // Starting at the first line break skips the request line. For a head with the single header
    // "Host:  a " the visitor gets the name "Host" and the value "a"; the empty line then ends the
    // walk. The name is a pointer into `head` with a length, not terminated, while the value is a
    // copy.
    size_t at = head.find("\r\n");
    while (at != std::string::npos) {
        at += 2;
        size_t end = head.find("\r\n", at);
        if (end == std::string::npos || end == at) {
            return;
        }
        size_t colon = head.find(':', at);
        if (colon != std::string::npos && colon < end) {
            size_t v = colon + 1;
            while (v < end && (head[v] == ' ' || head[v] == '\t')) {
                ++v;
            }
            size_t e = end;
            while (e > v && (head[e - 1] == ' ' || head[e - 1] == '\t')) {
                --e;
            }
            visit(head.data() + at, colon - at, head.substr(v, e - v));
        }
        at = end;
    }
}

const char* statusText(int status) {
    switch (status) {
        case 400:
            return "Bad Request";
        case 411:
            return "Length Required";
        case 413:
            return "Payload Too Large";
        case 431:
            return "Request Header Fields Too Large";
        default:
            return "Service Unavailable";
    }
}

class PlainTransport : public Transport {
public:
    explicit PlainTransport(int fd) : m_fd(fd) {}
    ssize_t receive(char* buffer, size_t size) override {
        return ::recv(m_fd, buffer, size, MSG_DONTWAIT);
    }
    ssize_t sendSome(const char* data, size_t size) override {
        return ::send(m_fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    }

private:
    int m_fd;
};

// Writes all of `data` before `deadline`, waiting on the socket `fd`.
bool writeAll(Transport& transport, int fd, const char* data, size_t size,
              Clock::time_point deadline) {
    while (size > 0) {
        ssize_t n = transport.sendSome(data, size);
        if (n > 0) {
            data += n;
            size -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            return false;
        }
        // Reached when the socket took nothing. The wait is cut into steps of at most one second:
        // with 2500 ms left it polls for up to 1000 ms, tries the send again and measures the time
        // anew. Less than 1 ms left rounds to 0 and fails the write.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000))) < 0 &&
            errno != EINTR) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::unique_ptr<Transport> plainTransport(int fd) {
    return std::make_unique<PlainTransport>(fd);
}

// Connections per client address, shared with the connections themselves,
// which may outlive the front once handed over.
struct HttpFront::Book {
    std::mutex mutex;
    std::map<std::string, size_t> perClient;

    bool admit(const std::string& client, size_t cap) {
        std::lock_guard<std::mutex> lock(mutex);
        // An unknown address starts at 0. With a cap of 32, the 32nd connection finds 31 and is
        // counted; the 33rd finds 32 and is turned away with the count unchanged.
        size_t& n = perClient[client];
        if (n >= cap) {
            return false;
        }
        ++n;
        return true;
    }
    void release(const std::string& client) {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = perClient.find(client);
        if (it != perClient.end() && --it->second == 0) {
            perClient.erase(it);
        }
    }
};

// Shared by m_conns, the queues and, after a hand-over, its new owner; the socket closes when the
// last reference goes. While the phase is Busy a worker may be changing `in`, so the loop's scans
// test the phase before they look at it.
struct HttpFront::Conn : HandedConnection {
    uint64_t id = 0;
    int socket = -1;
    std::string clientAddress;
    int clientPort = 0;
    std::string localAddress;
    int localPort = 0;
    Phase phase = Phase::Reading;
    std::string in;
    Clock::time_point deadline{};   // of the request being read
    Clock::time_point idleSince{};  // of an idle keep-alive connection
    size_t served = 0;
    // Set once the address has been counted. While it is null the destructor gives back no count,
    // as for a connection refused at its client's cap.
    std::shared_ptr<Book> book;
    std::unique_ptr<Transport> bytes;

    ~Conn() override {
        bytes.reset();  // before its socket
        if (socket >= 0) {
            ::close(socket);
        }
        if (book) {
            book->release(clientAddress);
        }
    }
    int fd() const override { return socket; }
    Transport& transport() override { return *bytes; }
    const std::string& client() const override { return clientAddress; }
};

// One request already read whole, as httplib's stream: reads come from
// memory, writes go to the socket within the write timeout.
class HttpFront::RequestStream : public httplib::Stream {
public:
    // The deadline is fixed here, before the handler runs, so the handler's own time and the
    // writes of the response draw on the same timeout. `conn` and `request` are kept by reference
    // and must outlive the stream.
    RequestStream(Conn& conn, const std::string& request, std::chrono::milliseconds timeout)
        : m_conn(conn), m_request(request), m_deadline(Clock::now() + timeout) {}

    bool is_readable() const override { return m_read < m_request.size(); }
    bool is_writable() const override { return !m_failed; }
    ssize_t read(char* ptr, size_t size) override {
        size_t n = std::min(size, m_request.size() - m_read);
        std::memcpy(ptr, m_request.data() + m_read, n);
        m_read += n;
        return static_cast<ssize_t>(n);
    }
    ssize_t write(const char* ptr, size_t size) override {
        // A failure sticks: part of the response may be out already, so later writes must not go
        // on after a gap. serve learns of it through failed() and closes the connection.
        if (m_failed || !writeAll(*m_conn.bytes, m_conn.socket, ptr, size, m_deadline)) {
            m_failed = true;
            return -1;
        }
        return static_cast<ssize_t>(size);
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        ip = m_conn.clientAddress;
        port = m_conn.clientPort;
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        ip = m_conn.localAddress;
        port = m_conn.localPort;
    }
    // The request is in memory already: there is no socket httplib should
    // wait on (and a descriptor above FD_SETSIZE must not make it refuse).
    socket_t socket() const override { return INVALID_SOCKET; }
    bool failed() const { return m_failed; }

private:
    Conn& m_conn;
    const std::string& m_request;
    size_t m_read = 0;
    Clock::time_point m_deadline;
    bool m_failed = false;
};

namespace {
// httplib's own accept loop is never given a connection; it only idles, so
// that httplib counts itself running (its content providers check that).
class IdleQueue : public httplib::TaskQueue {
public:
    void enqueue(std::function<void()>) override {}
    void shutdown() override {}
};
}  // namespace

HttpFront::HttpFront(const FrontLimits& limits)
    : m_limits(limits), m_book(std::make_shared<Book>()) {
    new_task_queue = [] { return new IdleQueue(); };
    set_idle_interval(0, 100000);
    set_payload_max_length(limits.maxBody);
    set_keep_alive_max_count(limits.keepAliveRequests);
    // httplib takes whole seconds, so 5000 ms becomes 5 and 1500 ms becomes 1; expire works with
    // the full milliseconds.
    set_keep_alive_timeout(
        std::chrono::duration_cast<std::chrono::seconds>(limits.idleTimeout).count());
    set_post_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        // The added steps run first, so a status changed by one of them still counts in the test
        // for a refusal below. The header set there tells the client; the flag tells serve, which
        // does the closing.
        for (const auto& step : m_postRouting) {
            step(req, res);
        }
        // A refusal closes its connection: a client refused must come back
        // on a new one, never hold a slot on keep-alive.
        if (res.status == 401 || res.status == 429 || res.status == 503 ||
            (t_context != nullptr && t_context->close)) {
            res.set_header("Connection", "close");
            if (t_context != nullptr) {
                t_context->close = true;
            }
        }
    });
}

HttpFront::~HttpFront() {
    stopFront();
    if (m_listen >= 0) {
        ::close(m_listen);
    }
}

void HttpFront::addPostRouting(
    std::function<void(const httplib::Request&, httplib::Response&)> step) {
    m_postRouting.push_back(std::move(step));
}

bool HttpFront::bindTo(const std::string& host, int port, std::string& reason) {
    // Non-blocking because acceptAll calls accept4 until it fails; on a blocking socket the loop
    // thread would hang there.
    const int fd = listenSocket(host, port, SOCK_NONBLOCK, m_port, reason);
    if (fd < 0) {
        return false;
    }
    m_listen = fd;
    return true;
}

void HttpFront::start() {
    // Every connection is a descriptor: take the hard limit, and fit the cap
    // under it.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
        if (files.rlim_cur < files.rlim_max) {
            files.rlim_cur = files.rlim_max;
            setrlimit(RLIMIT_NOFILE, &files);
            // Read again, as setrlimit may have failed and the cap must follow the limit in force.
            // With 1024 descriptors and a configured cap of 4096, the cap becomes 1024 - 128 =
            // 896; with 256 or fewer the configured cap is kept.
            getrlimit(RLIMIT_NOFILE, &files);
        }
        if (files.rlim_cur != RLIM_INFINITY && files.rlim_cur > 2 * kSpareDescriptors) {
            m_limits.maxConnections = std::min<size_t>(
                m_limits.maxConnections, static_cast<size_t>(files.rlim_cur - kSpareDescriptors));
        }
    }
    m_epoll = epoll_create1(EPOLL_CLOEXEC);
    m_wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u64 = kListenKey;
    epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_listen, &e);
    e.data.u64 = kWakeKey;
    epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wake, &e);

    // httplib's idle accept loop (see IdleQueue) on a pipe that never
    // delivers anything; stop() closes it.
    int pipeEnds[2];
    if (pipe2(pipeEnds, O_CLOEXEC) == 0) {
        m_idlePipe = pipeEnds[1];  // kept open: a pipe without writer reads as ready
        svr_sock_ = pipeEnds[0];
        m_workers.emplace_back([this] { listen_after_bind(); });
        // Gives httplib up to 200 * 10 ms = 2 seconds to report itself running before the first
        // worker starts.
        for (int i = 0; i < 200 && !is_running(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    for (size_t i = 0; i < m_limits.workers; ++i) {
        m_workers.emplace_back([this] { workerLoop(); });
    }
    m_loop = std::thread([this] { loop(); });
}

void HttpFront::stopFront() {
    // The first caller does the work; a later or concurrent one returns at once, without waiting
    // for the threads to end.
    if (m_stopping.exchange(true)) {
        return;
    }
    if (m_wake >= 0) {
        uint64_t one = 1;
        (void)!::write(m_wake, &one, sizeof one);
    }
    {
        // A worker holds this mutex from its test of m_stopping until it sleeps, so taking it here
        // keeps the notification from falling between the two and being missed.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_readyChanged.notify_all();
    }
    if (m_loop.joinable()) {
        m_loop.join();
    }
    stop();  // httplib's idle loop
    if (m_idlePipe >= 0) {
        ::close(m_idlePipe);
        m_idlePipe = -1;
    }
    for (auto& t : m_workers) {
        if (t.joinable()) {
            t.join();
        }
    }
    // The threads are joined, so neither the loop nor a worker uses the tables any more.
    // Connections taken over by a handler have already left m_conns and stay open.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_conns.clear();
    m_ready.clear();
    m_returned.clear();
    // These descriptors have no Conn yet, so no destructor would close them.
    for (const auto& a : m_adopted) {
        ::close(a.fd);
    }
    m_adopted.clear();
    if (m_epoll >= 0) {
        ::close(m_epoll);
        m_epoll = -1;
    }
    if (m_wake >= 0) {
        ::close(m_wake);
        m_wake = -1;
    }
}

size_t HttpFront::openConnections() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_conns.size();
}

bool HttpFront::handOver(httplib::Response& res,
                         std::function<void(std::shared_ptr<HandedConnection>)> take) {
    if (t_context == nullptr) {
        return false;
    }
    // Just stored: serve calls it after process_request has returned, and not at all when the
    // stream has failed. A second call in one request replaces the first.
    t_context->take = std::move(take);
    res.set_header("Connection", "close");
    // The head goes out; the body is the new owner's.
    res.set_content_provider(res.get_header_value("Content-Type"),
                             [](size_t, httplib::DataSink&) { return false; });
    return true;
}

std::string HttpFront::rawHeader(const httplib::Request& req, const std::string& name) {
    if (t_context == nullptr || t_context->head == nullptr) {
        // Not served by a front (a server of httplib's own): only the value
        // as httplib gives it is known.
        return req.get_header_value(name);
    }
    std::string value;
    // Duplicates are counted rather than resolved: with two lines of the same name `seen` is 2 and
    // the answer is "", as for an absent header, so a caller is not handed one of two conflicting
    // values.
    int seen = 0;
    forEachHeader(*t_context->head, [&](const char* key, size_t length, const std::string& v) {
        if (sameNameIgnoringCase(key, length, name)) {
            ++seen;
            value = v;
        }
    });
    return seen == 1 ? value : "";
}

long HttpFront::requestLength(const std::string& in, int& status) const {
    size_t headEnd = in.find("\r\n\r\n");
    if (headEnd == std::string::npos) {
        // Already over the limit without an end in sight: more bytes could not bring the head back
        // under it. A complete head of exactly maxHead bytes passes.
        if (in.size() > m_limits.maxHead) {
            status = 431;
            return -1;
        }
        return 0;
    }
    const size_t headLength = headEnd + 4;
    if (headLength > m_limits.maxHead) {
        status = 431;
        return -1;
    }
    const std::string head = in.substr(0, headLength);
    long long contentLength = 0;
    int lengths = 0;
    bool bad = false;
    bool chunked = false;
    forEachHeader(head, [&](const char* key, size_t length, const std::string& value) {
        if (sameNameIgnoringCase(key, length, "Content-Length")) {
            // At most 9 digits, so stoll cannot overflow. Signs, inner blanks and empty values are
            // malformed.
            if (value.empty() || value.size() > 9 ||
                value.find_first_not_of("0123456789") != std::string::npos) {
                bad = true;
                return;
            }
            long long n = std::stoll(value);
            // Repeated lengths must agree: 30 and 30 pass as 30, while 30 and 31 end in a 400,
            // since it would be unclear where the request stops.
            bad = bad || (lengths > 0 && n != contentLength);
            contentLength = n;
            ++lengths;
        } else if (sameNameIgnoringCase(key, length, "Transfer-Encoding")) {
            chunked = true;
        }
    });
    if (bad) {
        status = 400;
        return -1;
    }
    if (chunked) {
        status = 411;  // the API's bodies are small: send them with a length
        return -1;
    }
    if (static_cast<size_t>(contentLength) > m_limits.maxBody) {
        status = 413;
        return -1;
    }
    // A head of 120 bytes with Content-Length 30 makes 150: with 149 bytes buffered the result is
    // 0, with 150 or more it is 150, and the bytes beyond belong to the next request.
    const size_t total = headLength + static_cast<size_t>(contentLength);
    return in.size() >= total ? static_cast<long>(total) : 0;
}

// Counts malformed and oversized requests as well as connections over a cap. `reason` goes into
// the JSON unescaped, so pass text without quotes, backslashes or control characters. Letting go
// of the connection is left to the caller.
void HttpFront::refuse(Transport& transport, int status, const char* reason) {
    ++m_refused;
    std::string body = std::string("{\"error\":\"") +
                       (status == 503 ? "unavailable" : "bad request") + "\",\"reason\":\"" +
                       reason + "\"}";
    std::string text = "HTTP/1.1 " + std::to_string(status) + " " + statusText(status) +
                       "\r\nContent-Type: application/json\r\nConnection: close\r\n"
                       "Content-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n" + body;
    // Best effort and never waiting: the socket's buffer takes this at once.
    (void)!transport.sendSome(text.data(), text.size());
}

void HttpFront::watch(const std::shared_ptr<Conn>& conn) {
    epoll_event e{};
    // Level-triggered, so bytes left in the socket are reported again on the next wait. EPOLLRDHUP
    // also wakes the loop when the peer shuts down its sending side.
    e.events = EPOLLIN | EPOLLRDHUP;
    e.data.u64 = conn->id;
    epoll_ctl(m_epoll, EPOLL_CTL_ADD, conn->socket, &e);
}

void HttpFront::closeConn(const std::shared_ptr<Conn>& conn) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A Busy connection was taken out of epoll by readFrom. The erase below drops the table's
    // reference alone: the caller's own copy keeps the Conn alive past this lock, so its
    // destructor runs outside m_mutex.
    if (conn->phase != Phase::Busy && m_epoll >= 0) {
        epoll_ctl(m_epoll, EPOLL_CTL_DEL, conn->socket, nullptr);
    }
    m_conns.erase(conn->id);
}

// At the cap: the connection idle the longest between two requests goes,
// else the oldest that has sent nothing yet.  False when none is idle.
bool HttpFront::makeRoom() {
    std::shared_ptr<Conn> oldest;
    std::shared_ptr<Conn> silent;
    {
        // The choice is made under the lock and the closing after it, because closeConn locks the
        // same mutex. Waiting connections get the same allowance on accept, so among the silent
        // ones the smallest deadline marks the oldest.
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& [id, c] : m_conns) {
            if (c->phase == Phase::Idle && (!oldest || c->idleSince < oldest->idleSince)) {
                oldest = c;
            } else if (c->phase == Phase::Reading && c->in.empty() &&
                       (!silent || c->deadline < silent->deadline)) {
                silent = c;
            }
        }
    }
    if (!oldest) {
        oldest = silent;
    }
    if (!oldest) {
        return false;
    }
    closeConn(oldest);
    return true;
}

void HttpFront::acceptAll() {
    // Bounded, so that a rush of newcomers cannot keep the loop from the connections it already
    // has; the rest stay in the listen queue for the next round.
    for (int accepted = 0; accepted < kEventBatch; ++accepted) {
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        int fd = accept4(m_listen, reinterpret_cast<sockaddr*>(&peer), &length,
                         SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            return;  // EAGAIN, or out of descriptors: the next round tries again
        }
        int yes = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        int port = 0;
        const std::string client = addressText(peer, port);
        admit(fd, client, port);
    }
}

void HttpFront::adopt(int fd, const std::string& client, int clientPort) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Queued rather than admitted here, because admit and makeRoom work on connections that
        // belong to the loop thread.
        m_adopted.push_back({fd, client, clientPort});
    }
    uint64_t one = 1;
    (void)!::write(m_wake, &one, sizeof one);
}

void HttpFront::admit(int fd, const std::string& client, int clientPort) {
    auto conn = std::make_shared<Conn>();
    // Conn owns the descriptor from here on, so the early returns below close it.
    conn->socket = fd;
    conn->bytes = m_limits.transport ? m_limits.transport(fd) : plainTransport(fd);
    conn->clientAddress = client;
    conn->clientPort = clientPort;
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    conn->localAddress = addressText(local, conn->localPort);
    if (!m_book->admit(conn->clientAddress, m_limits.maxPerClient)) {
        refuse(*conn->bytes, 503, "too many connections from this address");
        return;  // closed with conn (which holds no count)
    }
    conn->book = m_book;
    size_t open = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        open = m_conns.size();
    }
    if (open >= m_limits.maxConnections && !makeRoom()) {
        refuse(*conn->bytes, 503, "too many connections");
        return;
    }
    conn->deadline = Clock::now() + m_limits.requestDeadline;
    conn->phase = Phase::Reading;
    std::lock_guard<std::mutex> lock(m_mutex);
    conn->id = ++m_nextId + kWakeKey;
    m_conns[conn->id] = conn;
    watch(conn);
}

void HttpFront::readFrom(const std::shared_ptr<Conn>& conn) {
    // With the default limits this is 3 * 16384 = 49152 bytes. A buffer beyond it holds more than
    // the largest head and body allowed, so requestLength then gives a length or a refusal, not 0.
    const size_t cap = m_limits.maxHead + m_limits.maxBody + kReadChunk;
    char buffer[kReadChunk];
    for (;;) {
        ssize_t n = conn->bytes->receive(buffer, sizeof buffer);
        if (n > 0) {
            if (conn->phase == Phase::Idle) {
                conn->phase = Phase::Reading;
                conn->deadline = Clock::now() + m_limits.requestDeadline;
            }
            conn->in.append(buffer, static_cast<size_t>(n));
            if (conn->in.size() > cap) {
                break;
            }
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            break;
        }
        closeConn(conn);  // the client has gone
        return;
    }
    int status = 0;
    long length = requestLength(conn->in, status);
    if (length < 0) {
        refuse(*conn->bytes, status, "the request is too large or malformed");
        closeConn(conn);
        return;
    }
    if (length > 0) {
        // Leaving epoll and turning Busy hand the connection to one worker: the loop no longer
        // reads it, and expire and makeRoom pass it over until it comes back through m_returned.
        std::lock_guard<std::mutex> lock(m_mutex);
        epoll_ctl(m_epoll, EPOLL_CTL_DEL, conn->socket, nullptr);
        conn->phase = Phase::Busy;
        m_ready.push_back(conn);
        m_readyChanged.notify_one();
    }
}

void HttpFront::expire(Clock::time_point now) {
    std::vector<std::shared_ptr<Conn>> late;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& [id, c] : m_conns) {
            if ((c->phase == Phase::Reading && now >= c->deadline) ||
                (c->phase == Phase::Idle && now - c->idleSince >= m_limits.idleTimeout)) {
                late.push_back(c);
            }
        }
    }
    // Closed outside the lock, as closeConn takes it. The phase cannot have changed meanwhile,
    // since the loop thread, which runs this, is the one that moves a connection out of Reading or
    // Idle. An idle timeout is not counted as slow.
    for (const auto& c : late) {
        if (c->phase == Phase::Reading) {
            ++m_droppedSlow;
        }
        closeConn(c);
    }
}

void HttpFront::loop() {
    epoll_event events[kEventBatch];
    Clock::time_point lastTick = Clock::now();
    while (!m_stopping) {
        // Returns after about 100 ms at the latest, so deadlines are checked on a silent server
        // too. On a failure n is -1 and no event is handled.
        int n = epoll_wait(m_epoll, events, kEventBatch, static_cast<int>(kTick.count()));
        for (int i = 0; i < n; ++i) {
            const uint64_t key = events[i].data.u64;
            if (key == kListenKey) {
                acceptAll();
                continue;
            }
            if (key == kWakeKey) {
                // Reading resets the counter; otherwise epoll would report the eventfd on each
                // wait. Senders queue first and write afterwards, and the queues are emptied after
                // this read, so an entry that comes too late for this round leaves the counter set
                // for the next.
                uint64_t count = 0;
                (void)!::read(m_wake, &count, sizeof count);
                continue;
            }
            std::shared_ptr<Conn> conn;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                // Looked up by id because a connection may have been closed earlier in this batch,
                // say by makeRoom during acceptAll. Its event then finds no entry, even if its
                // descriptor number is in use again.
                auto it = m_conns.find(key);
                if (it != m_conns.end() && it->second->phase != Phase::Busy) {
                    conn = it->second;
                }
            }
            if (conn) {
                readFrom(conn);
            }
        }
        std::deque<std::shared_ptr<Conn>> back;
        std::deque<Adopted> adopted;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Swapped out so that the lock is free again before admit, which takes it itself.
            back.swap(m_returned);
            adopted.swap(m_adopted);
        }
        for (const auto& a : adopted) {
            admit(a.fd, a.client, a.port);
        }
        for (const auto& conn : back) {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                conn->phase = conn->in.empty() ? Phase::Idle : Phase::Reading;
                conn->idleSince = Clock::now();
                conn->deadline = Clock::now() + m_limits.requestDeadline;
                watch(conn);
            }
            // Bytes already in memory raise no epoll event; without this a complete pipelined
            // request would wait until the client sent more or the deadline passed.
            if (!conn->in.empty()) {
                readFrom(conn);  // a pipelined request waits already
            }
        }
        const Clock::time_point now = Clock::now();
        if (now - lastTick >= kTick) {
            lastTick = now;
            expire(now);
        }
    }
}

void HttpFront::workerLoop() {
    // One client address never holds more than a quarter of the workers: its
    // further requests wait (in order) while other clients' go first, so a
    // client that reads its answers slowly cannot take every worker.
    const size_t perClient = std::max<size_t>(1, m_limits.workers / 4);
    for (;;) {
        std::shared_ptr<Conn> conn;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            auto eligible = [&] {
                return std::find_if(m_ready.begin(), m_ready.end(), [&](const auto& c) {
                    auto it = m_busyPerClient.find(c->clientAddress);
                    return it == m_busyPerClient.end() || it->second < perClient;
                });
            };
            m_readyChanged.wait(lock, [&] { return m_stopping || eligible() != m_ready.end(); });
            if (m_stopping) {
                return;
            }
            // Still under the lock of the wait, so this finds the entry that ended it. Counting
            // the client before unlocking keeps other workers from taking it past its share.
            auto it = eligible();
            conn = *it;
            m_ready.erase(it);
            ++m_busyPerClient[conn->clientAddress];
        }
        serve(conn);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // The loop or a new owner may be using the connection by now, but clientAddress does
            // not change after admit and can still be read.
            auto it = m_busyPerClient.find(conn->clientAddress);
            if (it != m_busyPerClient.end() && --it->second == 0) {
                m_busyPerClient.erase(it);
            }
        }
        // The end of a request can make a queued one of the same client eligible, which no push to
        // m_ready would announce.
        m_readyChanged.notify_all();
    }
}

void HttpFront::serve(const std::shared_ptr<Conn>& conn) {
    int status = 0;
    long length = requestLength(conn->in, status);
    if (length <= 0) {
        closeConn(conn);
        return;
    }
    const std::string request = conn->in.substr(0, static_cast<size_t>(length));
    // What remains is the start of a pipelined request: of 190 bytes with a length of 150, 40
    // stay, and the connection comes back as Reading instead of Idle.
    conn->in.erase(0, static_cast<size_t>(length));
    const std::string head = request.substr(0, request.find("\r\n\r\n") + 4);

    RequestStream stream(*conn, request, m_limits.writeTimeout);
    RequestContext context;
    context.head = &head;
    // With a limit of 100 the hundredth request is the last; httplib is told beforehand so that
    // the response can announce the close.
    const bool lastOnThisConnection = m_stopping || ++conn->served >= m_limits.keepAliveRequests;
    bool connectionClosed = false;
    t_context = &context;
    bool ok = process_request(stream, lastOnThisConnection, connectionClosed, nullptr);
    t_context = nullptr;

    // Tested before `ok`, because the body provider set by handOver returns false, which httplib
    // may report as a failure. Leaving m_conns frees a place under maxConnections, while the
    // client's count in Book lasts as long as the Conn.
    if (context.take && !stream.failed()) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_conns.erase(conn->id);
        }
        context.take(conn);
        return;
    }
    if (!ok || stream.failed() || lastOnThisConnection || connectionClosed || context.close ||
        m_stopping) {
        closeConn(conn);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // From this push on the loop may use the connection, so this thread must leave its buffer
        // and phase alone.
        m_returned.push_back(conn);
    }
    uint64_t one = 1;
    (void)!::write(m_wake, &one, sizeof one);
}

}  // namespace qztgw
