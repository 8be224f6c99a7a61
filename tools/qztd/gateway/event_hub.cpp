/*
 * Fans records and named events out to subscriptions, each of which holds its own two queues.
 * publish() copies into them under the hub's lock and then the subscription's, while a reader
 * drains them with next() followed by takeEvents() under the subscription's lock alone, so readers
 * don't contend with one another. Falling too far behind or closing the hub sets m_ended for good,
 * and next() returns false from then on.
 */
#include "event_hub.h"

#include <algorithm>

namespace qztgw {

bool EventHub::Subscription::next(std::vector<RecordRow>& out, std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // Named events also end the wait, so true with an empty `out` means either a timeout or that
    // takeEvents() has something.
    m_ready.wait_for(lock, wait,
                     [this] { return m_ended || !m_queue.empty() || !m_events.empty(); });
    // Checked before the queue: records still queued when the hub closes are not handed out.
    if (m_ended) {
        return false;
    }
    out.assign(m_queue.begin(), m_queue.end());
    m_queue.clear();
    return true;
}

std::vector<NamedEvent> EventHub::Subscription::takeEvents() {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<NamedEvent> out(m_events.begin(), m_events.end());
    m_events.clear();
    return out;
}

std::shared_ptr<EventHub::Subscription> EventHub::subscribe() {
    auto subscription = std::make_shared<Subscription>();
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_subscribers.size() >= m_limit) {
        return nullptr;
    }
    // After close() a caller gets an already ended subscription rather than null, so null keeps
    // its one meaning of "limit reached".
    if (m_closed) {
        subscription->m_ended = true;
    } else {
        m_subscribers.push_back(subscription);
    }
    return subscription;
}

void EventHub::unsubscribe(const std::shared_ptr<Subscription>& subscription) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_subscribers.erase(std::remove(m_subscribers.begin(), m_subscribers.end(), subscription),
                        m_subscribers.end());
}

void EventHub::publish(const RecordRow& record) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& s : m_subscribers) {
        std::lock_guard<std::mutex> inner(s->m_mutex);
        if (s->m_ended) {
            continue;
        }
        // With 10000 records unread, the next one ends the subscription instead of leaving a gap
        // in its records.
        if (s->m_queue.size() >= kQueueLimit) {
            s->m_ended = true;
            s->m_queue.clear();
        } else {
            s->m_queue.push_back(record);
        }
        s->m_ready.notify_one();
    }
    if (m_listener) {
        m_listener();
    }
}

void EventHub::setSubscriberLimit(size_t limit) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_limit = limit;
}

void EventHub::setPublishListener(std::function<void()> listener) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_listener = std::move(listener);
}

void EventHub::publish(const NamedEvent& event) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& s : m_subscribers) {
        std::lock_guard<std::mutex> inner(s->m_mutex);
        if (s->m_ended) {
            continue;
        }
        // Both queues count together here, so 9990 records and 10 events leave no room for another
        // event.
        if (s->m_queue.size() + s->m_events.size() >= kQueueLimit) {
            s->m_ended = true;
            s->m_queue.clear();
            s->m_events.clear();
        } else {
            s->m_events.push_back(event);
        }
        s->m_ready.notify_one();
    }
    if (m_listener) {
        m_listener();
    }
}

void EventHub::close() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_closed = true;
    for (auto& s : m_subscribers) {
        std::lock_guard<std::mutex> inner(s->m_mutex);
        s->m_ended = true;
        s->m_ready.notify_one();
    }
    m_subscribers.clear();
}

size_t EventHub::subscribers() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_subscribers.size();
}

}  // namespace qztgw
