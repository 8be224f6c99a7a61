/*
 * Lets many threads share store transactions without a writer thread of its own. Each caller of
 * commit() queues a Waiter on its own stack and either sleeps or, if m_writing is false, becomes
 * the writer and passes a batch to writeBatch(). m_mutex guards the queue, the flags and the
 * figures, and is released while the store works.
 */
#include "group_commit.h"

#include <algorithm>

namespace qztd {

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

}  // namespace

GroupCommitter::GroupCommitter(Store& store, Options options, Committed onCommitted)
    : m_store(store),
      m_options{std::max(1, options.maxBatch), std::max(0, options.waitMs)},
      m_onCommitted(std::move(onCommitted)) {}

bool GroupCommitter::commit(CommitItem& item) {
    Waiter me;
    me.item = &item;
    me.queued = Clock::now();
    std::unique_lock<std::mutex> lock(m_mutex);
    m_queue.push_back(&me);
    if (m_queue.size() >= static_cast<size_t>(m_options.maxBatch)) {
        m_filled.notify_one();
    }
    while (!me.done) {
        if (m_writing) {
            // Woken when its batch is through, or handed the writer's turn.
            me.wake.wait(lock, [&] { return me.done || (me.lead && !m_writing); });
            me.lead = false;
            continue;
        }
        // This lane writes the next batch: everything queued, oldest first.
        m_writing = true;
        if (m_options.waitMs > 0) {
            m_filled.wait_for(lock, std::chrono::milliseconds(m_options.waitMs), [&] {
                return m_queue.size() >= static_cast<size_t>(m_options.maxBatch);
            });
        }
        // With maxBatch 2 and three waiters queued, n is 2 and the third stays for the next batch.
        // A writer whose own record was not reached goes round the loop again.
        const size_t n = std::min(m_queue.size(), static_cast<size_t>(m_options.maxBatch));
        std::vector<Waiter*> batch(m_queue.begin(), m_queue.begin() + static_cast<long>(n));
        m_queue.erase(m_queue.begin(), m_queue.begin() + static_cast<long>(n));
        lock.unlock();
        writeBatch(batch);
        lock.lock();
        m_writing = false;
        for (Waiter* w : batch) {
            // The Waiter lives on its lane's stack and may be gone once that lane sees `done`, so
            // it is notified while m_mutex is still held.
            w->done = true;
            if (w != &me) {
                w->wake.notify_one();
            }
        }
        // The turn passes to the oldest record still waiting, if its lane
        // is not this one.
        if (!m_queue.empty() && m_queue.front() != &me) {
            m_queue.front()->lead = true;
            m_queue.front()->wake.notify_one();
        }
    }
    return item.committed;
}

void GroupCommitter::writeBatch(std::vector<Waiter*>& batch) {
    std::vector<CommitItem> items;
    items.reserve(batch.size());
    for (Waiter* w : batch) {
        // The items are moved into one vector for the store and moved back at the end, before
        // commit() marks any waiter done.
        items.push_back(std::move(*w->item));
    }
    const auto begun = Clock::now();
    std::string error;
    const bool ok = m_store.commitBatch(items, error);
    const auto took = Clock::now() - begun;
    int64_t committed = 0;
    for (auto& item : items) {
        // A failed transaction fails every record in it with the same error. After a successful
        // one each item keeps the `committed` the store gave it.
        if (!ok) {
            item.committed = false;
            item.error = error;
        }
        committed += item.committed ? 1 : 0;
    }
    if (ok && m_onCommitted) {
        m_onCommitted(items);
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (ok) {
            ++m_figures.batches;
            m_figures.records += committed;
            m_figures.commitSeconds += seconds(took);
            m_figures.lastCommitSeconds = seconds(took);
            for (Waiter* w : batch) {
                m_figures.waitSeconds += seconds(begun - w->queued);
            }
        }
    }
    for (size_t i = 0; i < batch.size(); ++i) {
        *batch[i]->item = std::move(items[i]);
    }
}

GroupCommitter::Figures GroupCommitter::figures() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_figures;
}

}  // namespace qztd
