// The record event streams (text/event-stream), served apart from request
// handling: once its response head is written, a stream's connection comes
// here, and one thread writes every stream without ever waiting on a
// client.  A client that does not take its events (more than kPendingLimit
// bytes waiting) is dropped and catches up from the store when it comes
// back with its last event id.
#ifndef QZT_TOOLS_QZTD_GATEWAY_EVENT_STREAMS_H
#define QZT_TOOLS_QZTD_GATEWAY_EVENT_STREAMS_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "event_hub.h"
#include "http_front.h"

namespace qztgw {

// An event as the stream sends it.
std::string sseEvent(const RecordRow& record);

class EventStreams {
public:
    static constexpr size_t kPendingLimit = 4 * 1024 * 1024;

    // `keepAlive`: the most an idle stream stays silent, and how often its
    // credentials are checked again.
    EventStreams(EventHub& hub, size_t maxStreams, std::chrono::milliseconds keepAlive);
    ~EventStreams();
    void start();
    // Ends every stream and joins the thread.
    void stop();

    // What a new stream starts with.
    struct Opening {
        std::string text;            // sent first: the retry hint and the replay
        std::set<int64_t> replayed;  // ids the replay sent, skipped when live too
        int64_t replayedUpTo = 0;
        bool endAfterText = false;  // a long way behind: end once `text` is out
        // Whether the stream's credentials still pass (a revoked token, a
        // disabled user, an ended session do not); asked every keep-alive
        // period, and the stream ends when it says no.  Empty: none to check.
        std::function<bool()> stillAllowed;
    };
    // Takes the connection; false (the caller answers 503) when maxStreams
    // are open or the service stops.
    bool add(std::shared_ptr<HandedConnection> connection,
             std::shared_ptr<EventHub::Subscription> subscription, Opening opening);
    // Whether there is room for one more (checked before the replay).
    bool hasRoom();
    size_t count();

private:
    struct Stream;
    void run();
    void pump(Stream& s, std::chrono::steady_clock::time_point now);
    void flush(Stream& s);
    void drop(uint64_t id);

    EventHub& m_hub;
    size_t m_max;
    std::chrono::milliseconds m_keepAlive;
    int m_epoll = -1;
    int m_wake = -1;
    std::atomic<bool> m_stopping{false};
    std::thread m_thread;

    std::mutex m_mutex;  // guards m_streams and m_next
    std::map<uint64_t, std::shared_ptr<Stream>> m_streams;
    uint64_t m_next = 1;
};

}  // namespace qztgw

#endif  // QZT_TOOLS_QZTD_GATEWAY_EVENT_STREAMS_H
