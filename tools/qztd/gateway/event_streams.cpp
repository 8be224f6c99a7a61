/*
 * Serves all open event streams from one thread built on epoll. add() registers a connection with
 * its opening text, and run() then repeats pump(), which turns queued records and events into
 * pending text, and flush(), which sends as much as the socket takes. An eventfd written on each
 * publish wakes the thread, and a short tick covers whatever raises no wake-up. m_mutex guards the
 * map of streams and is released before any pumping or sending. start() must precede add(), since
 * it creates the epoll descriptor.
 */
#include "event_streams.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "shapes.h"

namespace qztgw {

namespace {

using Clock = std::chrono::steady_clock;

// Stream ids start at 1, so 0 can't collide with one.
constexpr uint64_t kWakeKey = 0;
// Bounds how late time-based work runs. EventHub::close() doesn't call the publish listener, so an
// idle stream notices the closing through this tick, within about 250 ms.
constexpr int kTickMs = 250;

}  // namespace

// An indent of -1 keeps the JSON on one line, as a line break would split the data field; the
// blank line ends the event. Invalid UTF-8 is replaced, because dump() would otherwise throw.
std::string sseEvent(const RecordRow& record) {
    return "id: " + std::to_string(record.id) + "\nevent: record\ndata: " +
           recordJson(record).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
           "\n\n";
}

// Once add() has put a stream in the map, its text, times and flags are touched by the writer
// thread alone, which is why they need no lock.
struct EventStreams::Stream {
    uint64_t id = 0;
    std::shared_ptr<HandedConnection> connection;
    std::shared_ptr<EventHub::Subscription> subscription;
    Opening opening;
    std::string pending;
    Clock::time_point lastWrite = Clock::now();
    Clock::time_point lastCheck = Clock::now();  // of the credentials
    bool wantsWrite = false;                     // registered for EPOLLOUT
    bool ending = false;                         // close once pending is out
};

EventStreams::EventStreams(EventHub& hub, size_t maxStreams, std::chrono::milliseconds keepAlive)
    : m_hub(hub), m_max(maxStreams), m_keepAlive(keepAlive) {}

EventStreams::~EventStreams() {
    stop();
}

void EventStreams::start() {
    m_epoll = epoll_create1(EPOLL_CLOEXEC);
    m_wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u64 = kWakeKey;
    epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wake, &e);
    // Every committed record wakes the writer once.
    m_hub.setPublishListener([this] {
        uint64_t one = 1;
        (void)!::write(m_wake, &one, sizeof one);
    });
    m_thread = std::thread([this] { run(); });
}

// The listener goes first: clearing it takes the hub's lock, so no publish can write to m_wake
// once it is closed. The thread is joined before the streams and descriptors it uses are released.
void EventStreams::stop() {
    if (m_stopping.exchange(true) || m_epoll < 0) {
        return;
    }
    m_hub.setPublishListener(nullptr);
    uint64_t one = 1;
    (void)!::write(m_wake, &one, sizeof one);
    if (m_thread.joinable()) {
        m_thread.join();
    }
    std::map<uint64_t, std::shared_ptr<Stream>> streams;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        streams.swap(m_streams);
    }
    for (auto& [id, s] : streams) {
        m_hub.unsubscribe(s->subscription);
    }
    ::close(m_epoll);
    ::close(m_wake);
    m_epoll = m_wake = -1;
}

bool EventStreams::hasRoom() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return !m_stopping && m_streams.size() < m_max;
}

size_t EventStreams::count() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_streams.size();
}

bool EventStreams::add(std::shared_ptr<HandedConnection> connection,
                       std::shared_ptr<EventHub::Subscription> subscription, Opening opening) {
    auto s = std::make_shared<Stream>();
    s->connection = std::move(connection);
    s->subscription = std::move(subscription);
    s->pending = std::move(opening.text);
    // Read before `opening` is moved as a whole on the next line.
    s->ending = opening.endAfterText;
    s->opening = std::move(opening);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopping || m_streams.size() >= m_max) {
            return false;
        }
        s->id = m_next++;
        // In the map before epoll knows the descriptor, so an event finds its stream.
        m_streams[s->id] = s;
        epoll_event e{};
        e.events = EPOLLIN | EPOLLRDHUP | EPOLLOUT;
        e.data.u64 = s->id;
        s->wantsWrite = true;
        epoll_ctl(m_epoll, EPOLL_CTL_ADD, s->connection->fd(), &e);
    }
    uint64_t one = 1;
    (void)!::write(m_wake, &one, sizeof one);
    return true;
}

void EventStreams::drop(uint64_t id) {
    std::shared_ptr<Stream> s;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_streams.find(id);
        if (it == m_streams.end()) {
            return;
        }
        // This reference keeps the connection open until its descriptor has left the epoll set,
        // and the subscription reachable for the hub call made outside m_mutex.
        s = it->second;
        m_streams.erase(it);
        epoll_ctl(m_epoll, EPOLL_CTL_DEL, s->connection->fd(), nullptr);
    }
    m_hub.unsubscribe(s->subscription);
}

// Moves the live records of the stream into its pending text.
void EventStreams::pump(Stream& s, Clock::time_point now) {
    if (s.ending) {
        return;
    }
    if (s.opening.stillAllowed && now - s.lastCheck >= m_keepAlive) {
        s.lastCheck = now;
        if (!s.opening.stillAllowed()) {
            s.ending = true;  // nothing more for credentials no longer valid
            s.pending.clear();
            return;
        }
    }
    std::vector<RecordRow> batch;
    // A zero wait, since one thread serves all streams. Text already pending is kept on false and
    // still goes out before the stream closes.
    if (!s.subscription->next(batch, std::chrono::milliseconds(0))) {
        s.ending = true;  // the hub closed, or the client fell too far behind
        return;
    }
    int64_t lowest = INT64_MAX;
    for (const auto& r : batch) {
        lowest = std::min(lowest, r.id);
        // Skips what the replay already sent. With 119 and 120 replayed, a live batch of 119, 120
        // and 121 sends just 121.
        if (s.opening.replayed.erase(r.id) == 0) {
            s.pending += sseEvent(r);
        }
    }
    // The lowest id decides, not the last. With replayedUpTo at 120, a batch starting at 119 keeps
    // the set, and one whose lowest id is 121 clears it.
    if (!batch.empty() && lowest > s.opening.replayedUpTo) {
        s.opening.replayed.clear();  // the live records have passed the replay
    }
    for (const auto& e : s.subscription->takeEvents()) {
        s.pending += "event: " + e.name + "\ndata: " + e.data + "\n\n";
    }
    // A line starting with a colon is a comment that clients ignore. lastWrite moves when bytes
    // are sent, so steady traffic suppresses these.
    if (s.pending.empty() && now - s.lastWrite >= m_keepAlive) {
        s.pending = ": keep-alive\n\n";
    }
}

void EventStreams::flush(Stream& s) {
    while (!s.pending.empty()) {
        ssize_t n = s.connection->transport().sendSome(s.pending.data(), s.pending.size());
        if (n > 0) {
            s.pending.erase(0, static_cast<size_t>(n));
            s.lastWrite = Clock::now();
            continue;
        }
        // The socket is full or the call was interrupted: the rest stays pending for a later pass.
        // Any other result, 0 included, ends the stream and discards its text.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            break;
        }
        s.ending = true;
        s.pending.clear();
        return;
    }
    // EPOLLOUT is asked for just while text is left. epoll is level-triggered here, so an idle
    // writable socket would otherwise make epoll_wait() return at once, over and over.
    const bool want = !s.pending.empty();
    if (want != s.wantsWrite) {
        epoll_event e{};
        e.events = EPOLLIN | EPOLLRDHUP | (want ? EPOLLOUT : 0u);
        e.data.u64 = s.id;
        epoll_ctl(m_epoll, EPOLL_CTL_MOD, s.connection->fd(), &e);
        s.wantsWrite = want;
    }
}

void EventStreams::run() {
    std::vector<epoll_event> events(256);
    Clock::time_point lastRound{};
    while (!m_stopping) {
        // On failure n is -1, the loop below is skipped and the tick logic still runs.
        int n = epoll_wait(m_epoll, events.data(), static_cast<int>(events.size()), kTickMs);
        bool woken = false;
        std::vector<uint64_t> gone;
        std::vector<uint64_t> writable;
        for (int i = 0; i < n; ++i) {
            const uint64_t key = events[static_cast<size_t>(i)].data.u64;
            const uint32_t what = events[static_cast<size_t>(i)].events;
            if (key == kWakeKey) {
                // Reading resets the eventfd's counter, so a burst of publishes costs one round.
                uint64_t count = 0;
                (void)!::read(m_wake, &count, sizeof count);
                woken = true;
                continue;
            }
            if (what & (EPOLLERR | EPOLLHUP | EPOLLRDHUP)) {
                gone.push_back(key);
                continue;
            }
            if (what & EPOLLIN) {
                // A stream's client has nothing to say: what it sends is
                // dropped, and its end ends the stream.
                std::shared_ptr<Stream> s;
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    auto it = m_streams.find(key);
                    if (it != m_streams.end()) {
                        s = it->second;
                    }
                }
                char sink[512];
                if (s && s->connection->transport().receive(sink, sizeof sink) == 0) {
                    gone.push_back(key);
                    continue;
                }
            }
            if (what & EPOLLOUT) {
                writable.push_back(key);
            }
        }
        for (uint64_t id : gone) {
            drop(id);
        }
        const Clock::time_point now = Clock::now();
        // A round visits all streams; between rounds just the writable ones are served.
        const bool round = woken || now - lastRound >= std::chrono::milliseconds(kTickMs);
        std::vector<std::shared_ptr<Stream>> streams;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (round) {
                for (const auto& [id, s] : m_streams) {
                    streams.push_back(s);
                }
            } else {
                for (uint64_t id : writable) {
                    auto it = m_streams.find(id);
                    if (it != m_streams.end()) {
                        streams.push_back(it->second);
                    }
                }
            }
        }
        if (round) {
            lastRound = now;
        }
        for (const auto& s : streams) {
            pump(*s, now);
            flush(*s);
            // An ending stream stays until its text is out, while one over the limit is dropped
            // with its text unsent.
            if (s->pending.size() > kPendingLimit || (s->ending && s->pending.empty())) {
                drop(s->id);
            }
        }
    }
}

}  // namespace qztgw
