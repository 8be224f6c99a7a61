/*
 * Takes records off the configured devices, stores them and passes the stored ones on to
 * listeners, with one thread for each device. A worker claims its device in the store, then steps
 * a drain that commits payloads through the shared GroupCommitter and asks whether the claim still
 * holds before a record is deleted. The committer's callback publishes what was committed.
 * Commands from other threads are queued and run by the device's worker between steps. Each
 * worker's mutex guards its status and queue, and listeners have a mutex of their own. start()
 * creates the store and the threads; stop() ends and joins them.
 */
#include "collector.h"

#include <qztsdk/UdpTunnel.h>
#include <qztsdk/VokUdpObj.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <stdexcept>

#include "counting_tunnel.h"
#include "drain.h"
#include "drain_report.h"

namespace qztd {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxBackoffMs = 30000;
constexpr int kOwnerRetryMs = 2000;  // how often a device held elsewhere is tried again
// Least time between two questions for the device's record count while records are flowing.
constexpr auto kBacklogRefresh = std::chrono::seconds(2);
constexpr int64_t kBacklogReported = 100;  // a backlog this large gets its own log line

}  // namespace

// What one device's thread works with. `device` is created and used by that thread alone, so other
// threads reach it through `tasks`, while `status` is written under the mutex for snapshot() to
// copy.
struct Collector::Worker {
    DeviceConfig config;
    mutable std::mutex mutex;  // guards status and tasks
    std::condition_variable wake;
    DeviceStatus status;
    // Each command travels with the promise its submitter waits on, so whoever takes an entry out
    // must give that promise a value or an exception.
    std::deque<std::pair<DeviceCommand, std::promise<std::string>>> tasks;
    std::unique_ptr<CVokUdpObj> device;
    // Exists before the thread starts, so snapshot() can read the figures while there is no tunnel
    // yet.
    std::shared_ptr<TunnelCounts> counts = std::make_shared<TunnelCounts>();
    std::thread thread;
    bool ended = false;  // the worker returned; guarded by mutex
    // Set from the backlog's log line until the device is found empty, so a count that hovers
    // around the limit is logged once.
    bool backlogReported = false;
};

// The zone rules are built from m_config because the parameter has been moved from by then;
// m_config must therefore be declared before m_zoneRules.
Collector::Collector(Config config, Logger& log)
    : m_config(std::move(config)), m_log(log), m_zoneRules(m_config.document) {}

Collector::~Collector() {
    stop();
}

bool Collector::start(std::string& error) {
    m_store = makeStore(m_config.storeUrl, m_config.layout, error);
    // Failing here returns before a worker or thread exists.
    if (!m_store || !m_store->open(error)) {
        m_log.event("error", "store", "", "cannot open the store: " + error);
        return false;
    }
    // Listeners hear of a record after its batch has been dealt with, and an item that was not
    // committed is passed over.
    m_committer = std::make_unique<GroupCommitter>(
        *m_store, GroupCommitter::Options{m_config.batchMax, m_config.batchWaitMs},
        [this](const std::vector<CommitItem>& batch) {
            for (const auto& item : batch) {
                if (item.committed) {
                    publish(item.stored);
                }
            }
        });
    StoreHealth h = m_store->health();
    m_log.event("info", "store", "", "store open",
                {{"backend", h.backend}, {"location", h.location}});
    for (const auto& d : m_config.devices) {
        auto w = std::make_unique<Worker>();
        w->config = d;
        w->status.name = d.name;
        w->status.address = d.address;
        w->status.port = d.port;
        m_workers.push_back(std::move(w));
    }
    // Threads start once the list is complete: a listener called during a commit may walk
    // m_workers through snapshot() or submit(), which must not meet a growing vector.
    for (auto& w : m_workers) {
        Worker* p = w.get();
        p->thread = std::thread([this, p] { runWorker(*p); });
    }
    return true;
}

void Collector::interruptStore() {
    if (m_store) {
        m_store->abandonCalls();
    }
}

void Collector::stop() {
    m_stopping = true;
    interruptStore();
    // Taking each mutex for a moment closes a gap: a worker that has just found m_stopping false
    // holds the mutex until it sleeps. After this lock it is either asleep and gets the
    // notification, or will see the flag on its next test.
    for (auto& w : m_workers) {
        { std::lock_guard<std::mutex> lock(w->mutex); }
        w->wake.notify_all();
    }
    for (auto& w : m_workers) {
        // No longer joinable after a first stop(), so the destructor can call it again.
        if (w->thread.joinable()) {
            w->thread.join();
        }
        std::lock_guard<std::mutex> lock(w->mutex);
        // A command still queued after the join gets an error, as no thread is left to run it and
        // its submitter would go on waiting.
        for (auto& task : w->tasks) {
            task.second.set_exception(
                std::make_exception_ptr(std::runtime_error("the collector is stopping")));
        }
        w->tasks.clear();
    }
}

// Each status is copied under its own worker's lock, one after another, so the list is not a
// picture of one single instant.
std::vector<DeviceStatus> Collector::snapshot() const {
    std::vector<DeviceStatus> out;
    for (const auto& w : m_workers) {
        std::lock_guard<std::mutex> lock(w->mutex);
        out.push_back(w->status);
        out.back().framesSent = w->counts->sent;
        out.back().unanswered = w->counts->unanswered;
    }
    return out;
}

int Collector::addListener(RecordListener listener) {
    std::lock_guard<std::mutex> lock(m_listenerMutex);
    int id = m_nextListener++;
    m_listeners[id] = std::move(listener);
    return id;
}

namespace {
// The collector whose listeners this thread is calling, if any.
thread_local const Collector* t_publishing = nullptr;
}  // namespace

// Once this returns, the listener is not running and will not be called again, so what it refers
// to may be destroyed. The exception is a call from inside a listener of this collector, which
// returns without waiting.
void Collector::removeListener(int id) {
    std::unique_lock<std::mutex> lock(m_listenerMutex);
    m_listeners.erase(id);
    if (t_publishing == this) {
        return;  // waiting here would wait for this very call
    }
    // Only the publishes that began before the erase can still hold it.
    const uint64_t erasedAt = m_nextCall;
    // With erasedAt 9, call 7 is waited for, but call 9 took its copy of the list after the erase.
    // New publishes therefore cannot prolong the wait.
    m_listenersIdle.wait(
        lock, [&] { return m_callsUnderWay.empty() || *m_callsUnderWay.begin() >= erasedAt; });
}

void Collector::publish(const StoredRecord& r) {
    // The listeners are copied and then called without the lock, so that a listener may itself add
    // or remove listeners.
    std::vector<RecordListener> listeners;
    uint64_t call = 0;
    {
        std::lock_guard<std::mutex> lock(m_listenerMutex);
        for (const auto& [id, l] : m_listeners) {
            listeners.push_back(l);
        }
        // Numbered under the same lock as the copy. That is what lets removeListener() tell by the
        // number alone whether a publish may still hold an erased listener.
        call = m_nextCall++;
        m_callsUnderWay.insert(call);
    }
    // Kept and put back at the end, because a listener may cause a nested publish on this thread.
    const Collector* outer = t_publishing;
    t_publishing = this;
    // Ends the call in a destructor, so the number is also withdrawn when an exception leaves
    // publish(); a number left behind would make removeListener() wait for good.
    struct CallEnd {
        Collector& c;
        uint64_t call;
        const Collector* outer;
        ~CallEnd() {
            t_publishing = outer;
            {
                std::lock_guard<std::mutex> lock(c.m_listenerMutex);
                c.m_callsUnderWay.erase(c.m_callsUnderWay.find(call));
            }
            c.m_listenersIdle.notify_all();
        }
    } end{*this, call, outer};
    for (const auto& l : listeners) {
        // One listener's exception is logged and the remaining listeners still get the record.
        try {
            l(r);
        } catch (const std::exception& e) {
            m_log.event("error", "listener", r.device,
                        std::string("record listener failed: ") + e.what());
        }
    }
}

// Queues a command for the device's own thread. Refusals, such as an unknown name, also arrive
// through the future as exceptions. A command must not wait for another one on the same device,
// since that one cannot start before it returns.
std::future<std::string> Collector::submit(const std::string& device, DeviceCommand command) {
    std::promise<std::string> promise;
    std::future<std::string> future = promise.get_future();
    for (auto& w : m_workers) {
        if (w->config.name != device) {
            continue;
        }
        std::lock_guard<std::mutex> lock(w->mutex);
        // Tested under the mutex that also guards the queue, so nothing is added after a worker
        // that ended early has emptied it.
        if (m_stopping || !w->thread.joinable() || w->ended) {
            promise.set_exception(
                std::make_exception_ptr(std::runtime_error("the collector is stopping")));
            return future;
        }
        w->tasks.emplace_back(std::move(command), std::move(promise));
        w->wake.notify_all();
        return future;
    }
    promise.set_exception(
        std::make_exception_ptr(std::runtime_error("no device named \"" + device + "\"")));
    return future;
}

bool Collector::records(int64_t after, int limit, const std::string& device,
                        std::vector<StoredRecord>& out, std::string& error) {
    if (!m_store) {
        error = "the store is not open";
        return false;
    }
    // A limit of 0 or less becomes 1, and 50000 becomes 10000.
    return m_store->records(after, std::clamp(limit, 1, 10000), device, out, error);
}

bool Collector::search(const RecordQuery& query, std::vector<StoredRecord>& out,
                       std::string& error) {
    if (!m_store) {
        error = "the store is not open";
        return false;
    }
    return m_store->search(query, out, error);
}

bool Collector::stats(const StatsQuery& query, std::vector<StatsCell>& out, std::string& error) {
    if (!m_store) {
        error = "the store is not open";
        return false;
    }
    return m_store->stats(query, out, error);
}

StoreHealth Collector::storeHealth() {
    StoreHealth h = m_store ? m_store->health() : StoreHealth{};
    // Batch and waiting figures come from the committer and replace those in the store's answer.
    // Before start() there is neither, and a default StoreHealth is returned.
    if (m_committer) {
        GroupCommitter::Figures f = m_committer->figures();
        h.batches = f.batches;
        h.commitSeconds = f.commitSeconds;
        h.lastCommitSeconds = f.lastCommitSeconds;
        h.waitSeconds = f.waitSeconds;
    }
    return h;
}

void Collector::logStatus() {
    nlohmann::json devices = nlohmann::json::array();
    std::string text;
    for (const auto& s : snapshot()) {
        // A negative backlog means the count is not known: null in the JSON, "?" in the text.
        devices.push_back(
            {{"name", s.name},
             {"state", s.state},
             {"backlog", s.backlog < 0 ? nlohmann::json() : nlohmann::json(s.backlog)},
             {"stored", s.stored}});
        text += (text.empty() ? "" : ", ") + s.name + " " + s.state + " backlog " +
                (s.backlog < 0 ? std::string("?") : std::to_string(s.backlog)) + " stored " +
                std::to_string(s.stored);
    }
    StoreHealth h = storeHealth();
    if (m_log.json()) {
        m_log.event("info", "status", "", "status",
                    {{"devices", devices}, {"store_ok", h.ok}, {"commits", h.commits}});
    } else {
        m_log.event("info", "status", "",
                    "status: " + text + "; store " + (h.ok ? "ok" : "failing: " + h.error));
    }
}

// Updates the status on each call but logs when the state's name changes, so a device that stays
// offline gives one line however often it is tried. A new reason for the same state reaches
// lastError without being logged.
void Collector::setState(Worker& w, const std::string& state, const std::string& why) {
    std::string before;
    {
        std::lock_guard<std::mutex> lock(w.mutex);
        before = w.status.state;
        w.status.state = state;
        // A failing store says nothing new of the device: it stays as it
        // was (a claim refused at the start never reached it).
        w.status.online = state == "online" || (state == "store failing" && w.status.online);
        w.status.lastError = state == "online" ? "" : why;
        if (w.status.online) {
            w.status.lastSeen = utcNow();
            w.status.offlineSince.clear();
        } else if (state == "offline" && w.status.offlineSince.empty()) {
            // Set at the first "offline" and kept through the repeats, so it marks the start of
            // the outage; coming online clears it.
            w.status.offlineSince = utcNow();
        }
    }
    if (before == state) {
        return;
    }
    const std::string level = state == "online" ? "info" : "warning";
    m_log.event(level, state == "store failing" ? "store" : state, w.config.name,
                why.empty() ? state : state + ": " + why,
                {{"address", w.config.address + ":" + std::to_string(w.config.port)}});
}

// Who holds the device, kept in the store so that the other collectors can
// name the owner: written by the collector that takes it, read by the others.
void Collector::noteOwner(Worker& w, bool elsewhere) {
    const std::string key = "owner of " + w.config.name;
    std::string owner = m_config.collectorId;
    std::string ignored;
    if (elsewhere) {
        owner.clear();
        // The note serves for display and its errors are ignored: claimDevice() decides who
        // collects. If it cannot be read, the owner stays empty unless the store filled it in.
        m_store->loadNote(key, owner, ignored);
    } else {
        m_store->writeNote(key, owner, ignored);
    }
    // Locked after the store call, so a slow store does not hold up snapshot() or submit().
    std::lock_guard<std::mutex> lock(w.mutex);
    w.status.owner = owner;
}

void Collector::runWorker(Worker& w) {
    const std::string& name = w.config.name;
    // A writable, null-terminated copy of the address, for a constructor that is handed a plain
    // char pointer.
    std::vector<char> ip(w.config.address.begin(), w.config.address.end());
    ip.push_back('\0');
    auto tunnel = std::make_unique<UdpTunnel>(w.config.address, static_cast<short>(w.config.port));
    if (!tunnel->open()) {
        // Called before the lock below, because setState() takes the same mutex.
        setState(w, "offline", "cannot open a UDP socket");
        std::lock_guard<std::mutex> lock(w.mutex);
        // Set together with emptying the queue under one lock, so submit() either gets its command
        // in before the clearing or sees that the worker has ended.
        w.ended = true;
        for (auto& task : w.tasks) {
            task.second.set_exception(
                std::make_exception_ptr(std::runtime_error("the device has no socket")));
        }
        w.tasks.clear();
        return;
    }
    if (w.config.waitGiven) {
        tunnel->setWaitMode(w.config.wait);
    }
    // Asks the tunnel for its wait mode, so it has to come after setWaitMode() and before the
    // tunnel is released to the device below.
    const qzttools::DrainOptions drainOptions =
        drainOptionsFor(w.config, m_config.layout, tunnel->waitMode());
    w.device = std::make_unique<CVokUdpObj>(ip.data(), static_cast<short>(w.config.port));
    w.device->setDataTunnel(new CountingTunnel(tunnel.release(), w.counts));

    // Waits up to `ms`, or less when a command arrives or the collector stops.
    auto waitFor = [&](int ms) {
        // The condition is tested under the mutex before sleeping, so a command queued just before
        // the call ends the wait at once.
        std::unique_lock<std::mutex> lock(w.mutex);
        w.wake.wait_for(lock, std::chrono::milliseconds(ms),
                        [&] { return m_stopping.load() || !w.tasks.empty(); });
    };
    auto runTasks = [&] {
        for (;;) {
            std::pair<DeviceCommand, std::promise<std::string>> task;
            {
                // The lock covers taking the command out, not running it: a slow exchange with the
                // device leaves submit() and snapshot() free.
                std::lock_guard<std::mutex> lock(w.mutex);
                if (w.tasks.empty()) {
                    return;
                }
                task = std::move(w.tasks.front());
                w.tasks.pop_front();
            }
            // Whatever the command throws goes to its submitter, and the worker carries on.
            try {
                task.second.set_value(task.first(*w.device));
            } catch (...) {
                task.second.set_exception(std::current_exception());
            }
        }
    };
    auto refreshBacklog = [&] {
        std::string r = w.device->park_getRecordCount();
        char* end = nullptr;
        long n = std::strtol(r.c_str(), &end, 16);
        // The count must be exactly four hex digits: "00FF" is 255, while an empty answer or
        // "00FG" is dropped and the earlier figure stays.
        if (r.size() == 4 && *end == '\0') {
            bool report = false;
            {
                std::lock_guard<std::mutex> lock(w.mutex);
                w.status.backlog = n;
                if (n >= kBacklogReported && !w.backlogReported) {
                    report = w.backlogReported = true;
                }
            }
            if (report) {
                m_log.event("warning", "backlog", name,
                            "backlog of " + std::to_string(n) + " records", {{"backlog", n}});
            }
        }
    };

    std::unique_ptr<qzttools::RecordDrain> drain;
    bool claimed = false;
    // The two delays are kept apart so that store trouble does not slow down a device that
    // answers, or the reverse. The store's delay returns to 0 when a record has been stored, not
    // when a claim succeeds.
    int deviceBackoff = 0;
    int storeBackoff = 0;
    Clock::time_point lastRefresh{};
    Clock::time_point firstRead{};  // no read before this, after taking the device
    CommitItem item;

    while (!m_stopping) {
        // Commands run here, between drain steps, so they cannot cut into the reading, storing and
        // deleting of a record. They also run while the device is not claimed.
        runTasks();
        if (!claimed) {
            std::string reason;
            std::string last;
            if (!m_store->claimDevice(name, reason)) {
                // The store's wording decides the case, so the text of its refusal must go on
                // containing these words.
                bool elsewhere = reason.find("already collected") != std::string::npos;
                if (elsewhere) {
                    noteOwner(w, true);  // a store that failed names no owner
                }
                setState(w, elsewhere ? "owned elsewhere" : "store failing", reason);
                // Doubles from 500 ms: 500, 1000, 2000 and so on to 16000, then 30000 instead of
                // 32000.
                storeBackoff = std::min(kMaxBackoffMs, std::max(500, storeBackoff * 2));
                waitFor(elsewhere ? kOwnerRetryMs : storeBackoff);
                continue;
            }
            // The last stored payload lets the drain recognise a record that was stored but not
            // yet deleted, so that it is not stored twice.
            if (!m_store->lastStored(name, last, reason)) {
                setState(w, "store failing", reason);
                storeBackoff = std::min(kMaxBackoffMs, std::max(500, storeBackoff * 2));
                waitFor(storeBackoff);
                continue;
            }
            noteOwner(w, false);
            // A drain kept across a new claim keeps the records it saw within
            // the quiet window.
            if (drain) {
                drain->setLastStored(last);
            } else {
                drain = std::make_unique<qzttools::RecordDrain>(*w.device, last, drainOptions);
            }
            claimed = true;
            // Another collector may have held the device until a moment ago.
            firstRead = Clock::now() + std::chrono::milliseconds(m_store->takeoverGraceMs());
        }
        if (Clock::now() < firstRead) {
            // The cast drops fractions of a millisecond: with 0.4 ms left it gives 0, and without
            // the added 1 the loop would spin. A command can end the wait early, so the time is
            // tested again on the next turn.
            waitFor(static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         firstRead - Clock::now())
                                         .count()) +
                    1);
            continue;
        }
        std::string storeError;
        // Starts false on each turn and stays so when the drain does not call persist, in which
        // case mayDelete asks holdsDevice() instead of relying on a commit.
        bool justCommitted = false;
        auto persist = [&](const std::string& payload) {
            item = CommitItem{};
            item.device = name;
            item.payload = payload;
            item.fields = decodeFields(m_config.layout, payload);
            // Works on the decoded fields, so it has to follow decodeFields().
            item.zone = m_zoneRules.changeOf(name, item.fields);
            justCommitted = m_committer->commit(item);
            if (!justCommitted) {
                storeError = item.error;
            }
            return justCommitted;
        };
        // A record just committed needs no further question for its
        // deletion when the commit itself proves the claim.
        auto mayDelete = [&] {
            return justCommitted ? m_store->mayDeleteCommitted(name, item.committedAt, storeError)
                                 : m_store->holdsDevice(name, storeError);
        };
        qzttools::RecordDrain::Step s = drain->step(persist, mayDelete);
        reportDrainStep(m_log, name, s);
        if (s.recordsLost > 0) {
            std::lock_guard<std::mutex> lock(w.mutex);
            w.status.recordsLost += s.recordsLost;
        }
        if (justCommitted) {
            // Published by the batch's writer even when its deletion was
            // then refused: it is stored.
            std::lock_guard<std::mutex> lock(w.mutex);
            ++w.status.stored;
            // An estimate between two counts: 40 becomes 39 until refreshBacklog() asks again.
            // Zero and the negative "not known" are left alone.
            if (w.status.backlog > 0) {
                --w.status.backlog;
            }
        }
        switch (s.outcome) {
            case qzttools::RecordDrain::Outcome::Stored: {
                deviceBackoff = storeBackoff = 0;
                setState(w, "online", "");
                // Each count is one more exchange with the device, so it is not asked for after
                // every record.
                if (Clock::now() - lastRefresh > kBacklogRefresh) {
                    lastRefresh = Clock::now();
                    refreshBacklog();
                }
                break;
            }
            case qzttools::RecordDrain::Outcome::AlreadyStored:
                // Its deletion was lost or never sent (a restart): finished now.
                deviceBackoff = 0;
                setState(w, "online", "");
                if (!s.olderRecord) {
                    m_log.event("info", "redelete", name,
                                "oldest record was stored before; deleted it again",
                                {{"payload", s.payload}, {"confirmed", s.deleteConfirmed}});
                }
                break;
            case qzttools::RecordDrain::Outcome::Empty: {
                deviceBackoff = 0;
                setState(w, "online", "");
                bool drainedLog = false;
                {
                    std::lock_guard<std::mutex> lock(w.mutex);
                    w.status.backlog = 0;
                    // Cleared here alone, so a "backlog drained" line follows a reported backlog
                    // once and does not appear without one.
                    drainedLog = w.backlogReported;
                    w.backlogReported = false;
                }
                if (drainedLog) {
                    m_log.event("info", "backlog", name, "backlog drained", {{"backlog", 0}});
                }
                // An empty device is polled at this pace; after a stored record the loop goes
                // straight on to the next.
                waitFor(w.config.pollMs);
                break;
            }
            case qzttools::RecordDrain::Outcome::DeviceFailed:
                setState(w, "offline",
                         "no valid answer from " + w.config.address + ":" +
                             std::to_string(w.config.port));
                // Starts at the poll interval, but no lower than 500 ms: with pollMs 2000 the
                // waits are 2000, 4000, 8000, 16000 and then 30000.
                deviceBackoff = std::min(
                    kMaxBackoffMs, std::max(std::max(500, w.config.pollMs), deviceBackoff * 2));
                waitFor(deviceBackoff);
                break;
            case qzttools::RecordDrain::Outcome::StoreFailed:
                // Nothing was deleted.  Claim again (a lost connection loses the
                // lock) and re-read the last stored record: a commit whose
                // answer was lost may have happened.
                setState(w, "store failing", storeError);
                claimed = false;
                storeBackoff = std::min(kMaxBackoffMs, std::max(500, storeBackoff * 2));
                waitFor(storeBackoff);
                break;
        }
    }
    // Commands accepted before the stop still run, and before the release, so this collector has
    // finished talking to the device when another may claim it.
    runTasks();
    m_store->releaseDevice(name);
}

}  // namespace qztd
