// Hands each committed record to every open event stream.  The collector's
// listener only appends to bounded queues, so a slow or stuck client never
// holds up collection: a client that falls more than kQueueLimit records
// behind is dropped and catches up from the store when it reconnects.
#ifndef QZT_TOOLS_QZTD_GATEWAY_EVENT_HUB_H
#define QZT_TOOLS_QZTD_GATEWAY_EVENT_HUB_H

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host.h"

namespace qztgw {

// An event of the stream other than a record ("zone", say): its name and
// its JSON text.  It carries no id, so a client's Last-Event-ID stays the
// id of the last record.
struct NamedEvent {
    std::string name;
    std::string data;
};

class EventHub {
public:
    static constexpr size_t kQueueLimit = 10000;
    static constexpr size_t kSubscriberLimit = 32;  // until setSubscriberLimit

    class Subscription {
    public:
        // Waits up to `wait` for records; false when the stream must end
        // (the hub closed, or this client fell too far behind).
        bool next(std::vector<RecordRow>& out, std::chrono::milliseconds wait);
        // The named events queued since the last call (never waits).
        std::vector<NamedEvent> takeEvents();

    private:
        friend class EventHub;
        std::mutex m_mutex;
        std::condition_variable m_ready;
        std::deque<RecordRow> m_queue;
        std::deque<NamedEvent> m_events;
        bool m_ended = false;
    };

    // Null when the limit of streams is open already.
    std::shared_ptr<Subscription> subscribe();
    void setSubscriberLimit(size_t limit);
    // Called after each publish, under the hub's lock: it must not block.
    void setPublishListener(std::function<void()> listener);
    void unsubscribe(const std::shared_ptr<Subscription>& subscription);
    void publish(const RecordRow& record);
    void publish(const NamedEvent& event);
    // Ends every stream (at shutdown); later subscriptions end at once.
    void close();
    size_t subscribers();

private:
    std::mutex m_mutex;
    std::vector<std::shared_ptr<Subscription>> m_subscribers;
    bool m_closed = false;
    size_t m_limit = kSubscriberLimit;
    std::function<void()> m_listener;
};

}  // namespace qztgw

#endif  // QZT_TOOLS_QZTD_GATEWAY_EVENT_HUB_H
