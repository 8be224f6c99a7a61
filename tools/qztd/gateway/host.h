// What the gateway needs from the collector that hosts it: the devices' state,
// the store, the per-device workers and a call after each committed record.
// The gateway never reaches the store or a controller any other way, so the
// HTTP API, the event stream and MQTT all see exactly what the collector sees.
#ifndef QZT_TOOLS_QZTD_GATEWAY_HOST_H
#define QZT_TOOLS_QZTD_GATEWAY_HOST_H

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

class IVok;

namespace qztgw {

// One controller as the collector last saw it.
struct DeviceState {
    std::string name;
    std::string address;
    int port = 0;
    bool online = false;
    // "online" or "offline" when this collector holds the device, "standby"
    // when another collector does (`owner`, its [service] id, when known).
    std::string state = "offline";
    std::string owner;
    bool polled = false;   // held here and polled at least once: `state` is what was seen
    std::string lastSeen;  // UTC, ISO 8601; empty when never reached
    int64_t backlog = -1;  // records waiting on the controller, as last counted; -1 unknown
    int64_t stored = 0;    // records this collector stored from it since start
    uint64_t exchanges = 0;
    uint64_t failures = 0;
    uint64_t recordsLost = 0;      // unread records removed by double deletions
    std::string offlineSince;      // UTC, ISO 8601, since the device stopped answering; "" online
    std::string offlineSinceText;  // the same in the site time zone, with its offset
    std::string lastSeenText;      // lastSeen in the site time zone, with its offset
};

// A field decoded from a record by the configured layout.
struct RecordField {
    std::string name;
    bool missing = false;  // the record is too short or the bytes do not decode
    bool numeric = false;
    uint64_t number = 0;  // exact: every layout number is a whole number below 2^64
    std::string text;
    std::string display;  // the value as people read it ("13.71", "exit", "00A1B2C3")
};

// One stored record.
struct RecordRow {
    int64_t id = 0;
    std::string device;
    std::string payload;          // hex text, as read from the controller
    std::string collectedAt;      // UTC, ISO 8601
    std::string collectedAtText;  // the site time zone, ISO 8601 with the offset
    std::vector<RecordField> fields;
};

// The operator console's searches and counts.
// Parameters are the request's query parameters by name, in display form.
using QueryParams = std::map<std::string, std::string>;

struct Paging {
    int64_t after = 0;
    int64_t before = 0;  // above 0: newest first, below this id
    bool newestFirst = false;
    int limit = 100;
};

enum class QueryStatus {
    Ok,
    BadRequest,   // a parameter the store cannot answer (reason says which)
    StoreFailed,  // the store fails (reason says why)
};

// Passes per bucket (hour or day in the site time zone) and device.
struct StatsRow {
    std::string start;  // the bucket's start, ISO 8601 with the site offset
    std::string device;
    std::vector<std::pair<std::string, int64_t>> counts;  // per label of [stats] count_by
    int64_t count = 0;                                    // all passes
    bool hasSum = false;                                  // [stats] sum is configured
    int64_t sum = 0;
    std::string sumText;
};

struct StatsTable {
    std::string bucket;    // "hour" or "day"
    std::string timezone;  // the IANA name in force
    std::vector<StatsRow> rows;
};

struct StoreHealth {
    bool ok = true;
    std::string reason;        // why the store fails, when it does
    uint64_t commits = 0;      // committed records since start
    uint64_t batches = 0;      // the commits (transactions) that held them
    double commitSeconds = 0;  // the commits' summed duration
    double lastCommitSeconds = 0;
    double waitSeconds = 0;  // the records' summed wait for their commit to start
};

enum class RunStatus {
    Ran,            // the function ran on the device's worker
    UnknownDevice,  // no controller of that name
    Unavailable,    // not taken in time, or the collector stops: it never ran
    Unfinished,     // it started but did not end in time: it may have reached the device
    HeldElsewhere,  // another collector holds the device: only it talks to it; never ran
};

// A command for a controller's worker.  It owns everything it uses (capture
// by value): the worker may hold it after the caller's frame has gone.
using DeviceJob = std::function<std::string(IVok&)>;

class GatewayHost {
public:
    virtual ~GatewayHost() = default;

    // A snapshot of every configured controller, in configuration order.
    virtual std::vector<DeviceState> devices() = 0;
    // Records with id > after, ascending, at most `limit`, of one device when
    // `device` is not empty.  False with a reason when the store fails.
    virtual bool records(int64_t after, int limit, const std::string& device,
                         std::vector<RecordRow>& out, std::string& reason) = 0;
    virtual StoreHealth storeHealth() = 0;
    // Records matching the filters (device, from, to, time_field and layout
    // fields in display form), in the paging's order.
    virtual QueryStatus searchRecords(const QueryParams& filters, const Paging& paging,
                                      std::vector<RecordRow>& out, std::string& reason) {
        (void)filters, (void)paging, (void)out;
        reason = "searching is not available";
        return QueryStatus::BadRequest;
    }
    // Counts and sums (bucket, from, to, device, time_field).
    virtual QueryStatus stats(const QueryParams& params, StatsTable& out, std::string& reason) {
        (void)params, (void)out;
        reason = "counting is not available";
        return QueryStatus::BadRequest;
    }
    // The layout's field names, in order (the CSV columns between collected_at and payload).
    virtual std::vector<std::string> fieldNames() { return {}; }
    // Per device the records in the store, from every collector (a count
    // may be a few seconds old); a device the store cannot count is left out.
    virtual std::map<std::string, int64_t> recordsInStore() = 0;
    // Runs `command` on the named controller's own worker, between two records,
    // and gives its result string.  A command still queued when the wait ends
    // is withdrawn and never runs (Unavailable); one that has started is
    // waited for until it ends, within the exchange's own timeouts (Ran), so
    // a caller told "nothing was sent" is told the truth.
    virtual RunStatus runOnDevice(const std::string& device, DeviceJob command,
                                  std::string& result) = 0;
    // `listener` is called on the collector's threads after each commit; it
    // must return quickly and never block.
    virtual void addRecordListener(std::function<void(const RecordRow&)> listener) = 0;
    // A small durable value kept in the store, shared by the collectors of
    // the store (the MQTT publisher's acknowledged position of a site).
    // loadMark gives 0 for a name never saved; saveMark never moves it back.
    virtual bool loadMark(const std::string& name, int64_t& value) = 0;
    virtual bool saveMark(const std::string& name, int64_t value) = 0;
    // Takes, or confirms, a role that one collector of the store holds at a
    // time (the publisher of a site's records); false while another holds it.
    virtual bool holdsRole(const std::string& role) = 0;
    // This collector's [service] id.
    virtual std::string collectorId() = 0;
    // One line for the service log (a state change of the gateway).
    virtual void logLine(const std::string& line) = 0;
};

}  // namespace qztgw

#endif  // QZT_TOOLS_QZTD_GATEWAY_HOST_H
