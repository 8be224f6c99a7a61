// Group commit: the lanes' records share the store's commits.
//
// Every lane hands the record it read to commit() and waits there.  One lane
// at a time is the writer: it takes the records queued so far (at most
// `maxBatch`, its own among them) and commits them in one transaction, so
// while a commit is on its way to the disk the next batch gathers.  A batch
// closes when the writer is free, when it is full, or -- only with
// `waitMs` above 0 -- after that long.  A lone lane finds the writer free and
// commits at once on its own thread, with no hand-over to another thread.
//
// A lane's commit() returns only after the commit that holds its record (or
// its failure), so the rule of tools/common/drain.h is kept: a record is
// deleted on its controller only after a commit that holds it.
//
// Thread-safety: commit() may be called from any number of threads; the
// store sees one batch at a time.  `onCommitted` runs on the writer after
// each committed batch, before the next batch starts: batches reach it in
// commit order, records in id order.
#ifndef QZT_TOOLS_QZTD_GROUP_COMMIT_H
#define QZT_TOOLS_QZTD_GROUP_COMMIT_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "store.h"

namespace qztd {

class GroupCommitter {
public:
    struct Options {
        int maxBatch = 256;  // records per transaction at most
        int waitMs = 0;      // how long a batch may stay open for more records
    };
    using Committed = std::function<void(const std::vector<CommitItem>& batch)>;

    // What the commits cost, since the start.
    struct Figures {
        int64_t batches = 0;       // committed transactions
        int64_t records = 0;       // records in them
        double commitSeconds = 0;  // the transactions' summed duration
        double lastCommitSeconds = 0;
        double waitSeconds = 0;  // records' summed wait from commit() to their commit's start
    };

    GroupCommitter(Store& store, Options options, Committed onCommitted = {});
    GroupCommitter(const GroupCommitter&) = delete;
    GroupCommitter& operator=(const GroupCommitter&) = delete;

    // Stores `item` in the next batch and waits for that batch's commit.
    // True when the item is committed (item.stored, item.committedAt set);
    // false with the reason in `item.error`.
    bool commit(CommitItem& item);

    Figures figures() const;

private:
    struct Waiter {
        CommitItem* item = nullptr;
        std::chrono::steady_clock::time_point queued;
        std::condition_variable wake;
        bool done = false;
        bool lead = false;  // the writer's turn has passed to this waiter
    };

    void writeBatch(std::vector<Waiter*>& batch);

    Store& m_store;
    const Options m_options;
    const Committed m_onCommitted;

    mutable std::mutex m_mutex;
    std::condition_variable m_filled;  // the writer waits for a full batch (waitMs > 0)
    std::deque<Waiter*> m_queue;
    bool m_writing = false;
    Figures m_figures;
};

}  // namespace qztd

#endif  // QZT_TOOLS_QZTD_GROUP_COMMIT_H
