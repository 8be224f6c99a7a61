// The collector: one worker thread per configured device moves its records
// into the store exactly once (tools/common/drain.h), and tells listeners
// about each record after its commit.  The workers' records share commits
// (group_commit.h): one transaction holds the records of every lane that was
// waiting for the store.
//
// Thread-safety: every public call may come from any thread.  Listeners run
// on the thread that wrote the record's batch, after its commit, before the
// next batch and before that device's next record: they see the records in
// commit (id) order.  They must return quickly and must not call stop().
#ifndef QZT_TOOLS_QZTD_COLLECTOR_H
#define QZT_TOOLS_QZTD_COLLECTOR_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "group_commit.h"
#include "log.h"
#include "occupancy/zone_config.h"
#include "store.h"

class IVok;

namespace qztd {

// What the collector knows of one device, as of the call.
struct DeviceStatus {
    std::string name;
    std::string address;
    int port = 0;
    // "starting", "online", "offline", "store failing" or "owned elsewhere".
    std::string state = "starting";
    bool online = false;   // the device answered its last command
    std::string lastSeen;  // UTC ISO 8601 of the last answer; "" never
    int64_t backlog = -1;  // records waiting on the device; -1 unknown
    int64_t stored = 0;    // records this collector stored from it since start
    // Unread records removed by deletions that removed more than one (a
    // deletion frame that arrived twice), since start.
    int64_t recordsLost = 0;
    std::string lastError;     // why it is not online, "" when it is
    std::string offlineSince;  // UTC ISO 8601 of the first failed poll; "" while online
    // The collector ([service] id) that holds the device: this one's when
    // it collects, another's when "owned elsewhere" ("" when not known).
    std::string owner;

    // For the metrics: frames sent to the device (each try of an exchange),
    // and waits for its answer that ended with nothing.
    int64_t framesSent = 0;
    int64_t unanswered = 0;
};

using RecordListener = std::function<void(const StoredRecord&)>;
// A command run on the device's own worker, between two records.
using DeviceCommand = std::function<std::string(IVok& device)>;

class Collector {
public:
    Collector(Config config, Logger& log);
    ~Collector();  // stops
    Collector(const Collector&) = delete;
    Collector& operator=(const Collector&) = delete;

    // Opens the store and starts one worker per device.  False with a reason
    // when the store cannot be opened (the devices are then not touched).
    bool start(std::string& error);
    // Asks every worker to finish the record in hand and waits for them.
    void stop();
    // The first step of stopping, before the parts stop: store calls that
    // wait on a server that does not answer give up within a moment.
    void interruptStore();

    const Config& config() const { return m_config; }
    // The open store, for the parts beside the collector (after start()).
    Store* store() { return m_store.get(); }

    std::vector<DeviceStatus> snapshot() const;

    // Called after each record's commit.  Returns an id for removeListener.
    int addListener(RecordListener listener);
    // Once it returns, the listener runs no more: it waits for the calls
    // already under way (except when a listener itself removes one).
    void removeListener(int id);

    // Runs `command` on the named device's worker, never in the middle of a
    // record's read-commit-delete step.  Commands must leave the record queue
    // alone (no deletion, no "clear the records"): the worker is the one that
    // removes records, after their commit.  Call after start().  The future holds the command's
    // result string; it holds a std::runtime_error for an unknown device or a
    // collector that is stopping.
    std::future<std::string> submit(const std::string& device, DeviceCommand command);

    bool records(int64_t after, int limit, const std::string& device,
                 std::vector<StoredRecord>& out, std::string& error);
    // Searches and counts (record_query.h).
    bool search(const RecordQuery& query, std::vector<StoredRecord>& out, std::string& error);
    bool stats(const StatsQuery& query, std::vector<StatsCell>& out, std::string& error);
    StoreHealth storeHealth();
    // Writes the periodic status line now.
    void logStatus();

private:
    struct Worker;
    void runWorker(Worker& w);
    void publish(const StoredRecord& r);
    void setState(Worker& w, const std::string& state, const std::string& why);
    void noteOwner(Worker& w, bool elsewhere);

    Config m_config;
    Logger& m_log;
    qztocc::ZoneRules m_zoneRules;  // each record's zone change, committed with it
    std::unique_ptr<Store> m_store;
    std::unique_ptr<GroupCommitter> m_committer;
    std::vector<std::unique_ptr<Worker>> m_workers;
    std::atomic<bool> m_stopping{false};

    std::mutex m_listenerMutex;  // guards the four below
    std::condition_variable m_listenersIdle;
    std::map<int, RecordListener> m_listeners;
    int m_nextListener = 1;
    uint64_t m_nextCall = 0;                  // numbers each publish
    std::multiset<uint64_t> m_callsUnderWay;  // publishes calling listeners now
};

}  // namespace qztd

#endif  // QZT_TOOLS_QZTD_COLLECTOR_H
