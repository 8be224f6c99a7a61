// The occupancy service: the zones' counts as the store keeps them, served
// on the HTTP API, the event stream, MQTT and /metrics, corrected by hand or
// reset daily, and shown on the zones' LED boards.
#include "part.h"

#include <httplib.h>

#include <condition_variable>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <thread>

#include "access.h"
#include "audit.h"
#include "collector.h"
#include "extensions.h"
#include "parts.h"
#include "render.h"
#include "zone_boards.h"
#include "zone_config.h"
#include "zone_store.h"

namespace qztocc {

namespace {

// The longest the loop sleeps between two passes; a record or a correction wakes it sooner.
constexpr auto kRefreshEvery = std::chrono::seconds(1);
// Zones are published again after this long even when unchanged.
constexpr auto kRepublishEvery = std::chrono::seconds(60);
constexpr auto kSampleGap = std::chrono::seconds(10);   // at most one sample per zone in this
constexpr auto kSampleEvery = std::chrono::minutes(5);  // and at least one in this
// Three days, 259200 seconds; the loop prunes older samples about once an hour.
constexpr int64_t kSamplesKeptSeconds = 3 * 86400;
constexpr size_t kReasonMax = 200;

// The site's calendar now: its date and the time of day.
struct SiteTime {
    std::string day;      // "YYYY-MM-DD"
    int minute = 0;       // minutes after midnight
    int64_t seconds = 0;  // seconds after midnight
    std::string yesterday;
};

// The fields are zero-padded, so for four-digit years comparing two of these texts as strings
// compares the dates. refresh() relies on that when it tests resetDay, and "" sorts before every
// date.
std::string dayText(const qzttools::CivilTime& t) {
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", t.year, t.month, t.day);
    return text;
}

// Shifts UTC by the zone's offset and splits the result into calendar fields. At 14:35:20 on the
// site's clock, minute is 14 * 60 + 35 = 875 and seconds is 875 * 60 + 20 = 52520.
SiteTime siteTime(const qzttools::SiteZone& zone, std::time_t now) {
    const int64_t utc = static_cast<int64_t>(now);
    const qzttools::CivilTime local = qzttools::civilFromSeconds(utc + zone.offsetAt(utc));
    SiteTime s;
    s.day = dayText(local);
    s.minute = local.hour * 60 + local.minute;
    s.seconds = s.minute * 60 + local.second;
    // The site's date 86400 seconds ago, computed with the offset that applied then, which may
    // differ from today's around a clock change.
    s.yesterday = dayText(qzttools::civilFromSeconds(utc - 86400 + zone.offsetAt(utc - 86400)));
    return s;
}

std::string utcText(std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.000Z", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return text;
}

// Clamped at both ends: with capacity 100, a count of 120 gives 0 free and a count of -3 gives
// 100, never 103.
int64_t freeOf(const ZoneConfig& z, int64_t occupied) {
    return std::max<int64_t>(0, z.capacity - std::max<int64_t>(0, occupied));
}

// The zone as the API, the event stream and MQTT show it.
nlohmann::json zoneJson(const ZoneConfig& z, const ZoneRow& row) {
    return {
        {"name", z.name},
        {"capacity", z.capacity},
        {"occupied", row.occupied},
        {"free", freeOf(z, row.occupied)},
        {"updated_at", row.updatedAt.empty() ? nlohmann::json() : nlohmann::json(row.updatedAt)}};
}

void sendJson(httplib::Response& res, int status, const nlohmann::json& body) {
    res.status = status;
    // The replace handler puts a substitute character in place of invalid UTF-8, where the default
    // would throw. Error texts may carry a zone name taken straight from the URL.
    res.set_content(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                    "application/json");
}

void sendError(httplib::Response& res, int status, const std::string& reason) {
    sendJson(res, status, qztgw::failure(status, reason).toJson());
}

// Escapes a text for a quoted label in the Prometheus format: backslash, double quote and newline
// would otherwise end or break the line. A zone named A"1 is written as A\"1.
std::string labelValue(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

// Characters (not bytes) of valid UTF-8 text; -1 when it holds a control character.
long characters(const std::string& text) {
    long n = 0;
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F) {
            return -1;
        }
        // Bytes of the form 10xxxxxx continue a character and are not counted: "é" is the two
        // bytes C3 A9 and adds 1.
        n += (c & 0xC0) != 0x80 ? 1 : 0;
    }
    return n;
}

// The day whose reset a zone met for the first time counts as done: that of
// today once its reset time has passed, so a fresh count is not thrown away
// at once.  "" for a zone without a daily reset.
std::string firstResetDay(const ZoneConfig& z, const SiteTime& site) {
    if (!z.resetGiven) {
        return "";
    }
    // With a reset at 04:00 (minute 240), a zone first met at 06:00 gets today and is next reset
    // tomorrow. One first met at 02:00 gets yesterday, so today's reset still happens at 04:00.
    return site.minute >= z.resetMinute ? site.day : site.yesterday;
}

// A correction as PUT /api/v1/zones/{name}/occupancy asks for it.
struct Correction {
    int64_t occupied = 0;
    std::string reason;
};

// Reads the body of a correction; false with the 400 answer written.
bool readCorrection(const httplib::Request& req, Correction& out, httplib::Response& res) {
    // Only the start is compared, so "application/json; charset=utf-8" passes as well.
    if (req.get_header_value("Content-Type").rfind("application/json", 0) != 0) {
        sendError(res, 400, "send the body as Content-Type: application/json");
        return false;
    }
    // With exceptions off, bad JSON comes back as a discarded value, which the next test turns
    // into a 400.
    nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
        sendError(res, 400, "the body must be a JSON object");
        return false;
    }
    auto occupied = body.find("occupied");
    // The order matters: the type is checked before get(), which throws on a value that is not a
    // number. 5.0 is not an integer and is refused. A number too big for int64_t but not for
    // uint64_t turns negative in get() and fails the range test.
    if (occupied == body.end() || !occupied->is_number_integer() || occupied->get<int64_t>() < 0 ||
        occupied->get<int64_t>() > kMaxOccupied) {
        sendError(res, 400,
                  "\"occupied\" must be a whole number from 0 to " + std::to_string(kMaxOccupied));
        return false;
    }
    auto reason = body.find("reason");
    // A missing reason, one that is not a string and one with a control character all give -1, and
    // an empty one gives 0, so the single test below refuses them all. The parser has already
    // rejected invalid UTF-8, as characters() needs.
    long length =
        reason != body.end() && reason->is_string() ? characters(reason->get<std::string>()) : -1;
    if (length < 1 || length > static_cast<long>(kReasonMax)) {
        sendError(res, 400, "\"reason\" must be a text of 1 to 200 characters");
        return false;
    }
    out.occupied = occupied->get<int64_t>();
    out.reason = reason->get<std::string>();
    return true;
}

class OccupancyService;

// The running service, for the routes: they exist whether zones are
// configured or not (the API is the same on every qztd).
struct Running {
    // Routes hold this shared for the whole of a request, and the service's destructor takes it
    // exclusively to clear the pointer. A request in progress therefore finishes before the
    // service goes away, and later ones see null.
    std::shared_mutex mutex;
    OccupancyService* service = nullptr;
};

Running& running() {
    static Running r;
    return r;
}

// Keeps the outside view of the zones in step with the store. One thread runs loop(), which reads
// the counts, does the daily resets, publishes, drives the boards and takes samples. The
// collector's worker enters through onRecord() and the HTTP threads through the public methods;
// both only wake the loop for such work. m_mutex guards the state they share and is not held
// during calls to the store.
class OccupancyService : public qztd::ServicePart {
public:
    OccupancyService(OccupancyConfig config, std::unique_ptr<ZoneStore> store,
                     qztd::Collector& collector, qztd::Logger& log)
        : m_config(std::move(config)),
          m_store(std::move(store)),
          m_collector(collector),
          m_log(log) {}

    // The order is the point: first the routes lose the service, then the collector stops calling
    // it, then the loop is joined, and only then are the boards destroyed. The loop uses plain
    // pointers to the boards, and the boards' callbacks use this object, so both must still exist
    // until then.
    ~OccupancyService() override {
        {
            std::unique_lock<std::shared_mutex> lock(running().mutex);
            running().service = nullptr;
        }
        m_collector.removeListener(m_listener);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Set under the mutex so that the loop cannot miss the wake between testing its
            // condition and going to sleep.
            m_stopping = true;
        }
        m_wake.notify_all();
        if (m_thread.joinable()) {
            m_thread.join();
        }
        m_boards.clear();
    }

    // The time zone is loaded first, as the reset days below and the loop both need it; if that
    // fails, no listener or thread has been set up.
    bool start(std::string& error) {
        if (!m_site.load(m_config.timezone, error)) {
            error = "occupancy: " + error;
            return false;
        }
        const SiteTime site = siteTime(m_site, std::time(nullptr));
        for (const auto& z : m_config.zones) {
            // Not fatal: the loop makes a missing row again.
            std::string why;
            if (!m_store->ensure(z.name, firstResetDay(z, site), why)) {
                m_log.event("warning", "zones", "", "occupancy: zone " + z.name + ": " + why);
            }
        }
        m_listener = m_collector.addListener([this](const qztd::StoredRecord& r) { onRecord(r); });
        m_thread = std::thread([this] { loop(); });
        m_log.event("info", "zones", "",
                    "occupancy: " + std::to_string(m_config.zones.size()) + " zones",
                    {{"zones", m_config.zones.size()}});
        // Last, so a route never reaches a service that is only partly started.
        std::unique_lock<std::shared_mutex> lock(running().mutex);
        running().service = this;
        return true;
    }

    // The routes, on the HTTP server's threads.
    void getZones(httplib::Response& res) {
        std::vector<ZoneRow> rows;
        std::string error;
        if (!m_store->list(rows, error)) {
            sendError(res, 503, "the store fails: " + error);
            return;
        }
        nlohmann::json list = nlohmann::json::array();
        for (const auto& z : m_config.zones) {
            // A zone with no row yet is still listed, with ZoneRow's default values.
            ZoneRow row;
            row.name = z.name;
            for (const auto& r : rows) {
                if (r.name == z.name) {
                    row = r;
                }
            }
            list.push_back(zoneJson(z, row));
        }
        sendJson(res, 200, {{"zones", list}});
    }

    // Sets the count in the store, then logs and audits it and wakes the loop, which brings the
    // boards and subscribers up to date. A failed write is audited as well, but an unknown zone is
    // answered 404 before anything is recorded.
    void correct(const std::string& name, const Correction& c, const httplib::Request& req,
                 httplib::Response& res) {
        const std::string from = qztgw::requesterOf(req).client;
        const ZoneConfig* z = m_config.zone(name);
        if (z == nullptr) {
            sendError(res, 404, "no zone named " + name);
            return;
        }
        int64_t before = 0;
        std::string error;
        // Taken once, so the time written to the store and the time in the answer are the same.
        const std::string at = qztd::utcNow();
        nlohmann::json asked = {{"occupied", c.occupied}, {"reason", c.reason}};
        if (!m_store->set(name, c.occupied, at, before, error)) {
            qztgw::auditRequest(req, "zone.occupancy", name, asked,
                                "unavailable: the store fails: " + error);
            sendError(res, 503, "the store fails: " + error);
            return;
        }
        const std::string actor = qztgw::requesterOf(req).actor;
        m_log.event("info", "zone", "",
                    "zone " + name + ": occupancy corrected to " + std::to_string(c.occupied) +
                        " (was " + std::to_string(before) + ")" +
                        (actor.empty() ? "" : " by " + actor) + ": " + c.reason,
                    {{"zone", name},
                     {"occupied", c.occupied},
                     {"before", before},
                     {"reason", c.reason},
                     {"actor", actor},
                     {"from", from}});
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Without this the boards and the event stream could show the old count for up to a
            // second more.
            m_dirty = true;
            m_wake.notify_all();
        }
        qztgw::auditRequest(req, "zone.occupancy", name,
                            {{"occupied", c.occupied}, {"before", before}, {"reason", c.reason}},
                            "ok");
        // Built from what was just written, not read again, so a car counted in the meantime does
        // not show in this answer.
        ZoneRow row{name, c.occupied, at, ""};
        sendJson(res, 200, zoneJson(*z, row));
    }

    // Today's samples of every zone, since midnight in the site's time zone.
    void getToday(httplib::Response& res) {
        const std::time_t now = std::time(nullptr);
        const SiteTime site = siteTime(m_site, now);
        const std::string since = utcText(now - site.seconds);
        nlohmann::json zones = nlohmann::json::object();
        for (const auto& z : m_config.zones) {
            std::vector<ZoneSample> samples;
            std::string error;
            // One zone that cannot be read fails the whole answer; a partial list would look
            // complete.
            if (!m_store->samples(z.name, since, samples, error)) {
                sendError(res, 503, "the store fails: " + error);
                return;
            }
            nlohmann::json points = nlohmann::json::array();
            for (const auto& s : samples) {
                points.push_back({{"at", s.at}, {"occupied", s.occupied}});
            }
            // A zone with no samples today still appears, with an empty list.
            zones[z.name] = {{"capacity", z.capacity}, {"samples", points}};
        }
        sendJson(res, 200, {{"since", since}, {"zones", zones}});
    }

    // Served from the loop's cache, so a scrape costs no store access. During a store failure the
    // last counts read stay visible.
    std::string metricsText() {
        std::ostringstream out;
        std::lock_guard<std::mutex> lock(m_mutex);
        out << "# HELP qztd_zone_occupied The zone's count: entries minus exits since its last "
               "correction or reset.\n# TYPE qztd_zone_occupied gauge\n";
        for (const auto& z : m_config.zones) {
            auto it = m_cache.find(z.name);
            // A zone the loop has not read yet is left out instead of being reported with a
            // made-up 0.
            if (it != m_cache.end() && it->second.known) {
                out << "qztd_zone_occupied{zone=\"" << labelValue(z.name) << "\"} "
                    << it->second.row.occupied << '\n';
            }
        }
        out << "# HELP qztd_zone_free Free spaces of the zone as its boards show them: capacity "
               "minus the count, at least 0.\n# TYPE qztd_zone_free gauge\n";
        // A second pass over the zones, because the text format wants all lines of one metric
        // together under its HELP and TYPE.
        for (const auto& z : m_config.zones) {
            auto it = m_cache.find(z.name);
            if (it != m_cache.end() && it->second.known) {
                out << "qztd_zone_free{zone=\"" << labelValue(z.name) << "\"} "
                    << freeOf(z, it->second.row.occupied) << '\n';
            }
        }
        return out.str();
    }

private:
    // What the loop last saw, published and sampled for one zone. `sampled` starts at a value no
    // real count has, so the first count is treated as a change.
    struct Cached {
        ZoneRow row;
        bool known = false;
        std::string published;  // the JSON last published
        int64_t sampled = INT64_MIN;
        std::chrono::steady_clock::time_point sampledAt{};
    };

    // On the collector's worker: only wakes the loop and queues a greeting.
    void onRecord(const qztd::StoredRecord& r) {
        // Records from a lane that is not configured, or that belongs to no zone, change nothing
        // here.
        const LaneConfig* lane = m_config.lane(r.device);
        if (lane == nullptr || lane->zone.empty()) {
            return;
        }
        qztd::ZoneChange change = zoneChangeOf(*lane, r.fields);
        if (!change.any()) {
            return;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        // The count is not computed here; the loop reads it back from the store, so this callback
        // stays short on the collector's thread.
        m_dirty = true;
        m_wake.notify_all();
        if (!lane->board.empty()) {
            // m_boards is empty until the gateway is up, so a car passing before that is not
            // greeted. A positive delta is an entry.
            auto it = m_boards.find(lane->board);
            if (it != m_boards.end()) {
                it->second->greet(change.delta > 0, lane->zone);
            }
        }
    }

    // The callback the board drivers use to ask for a zone's free spaces. It returns false,
    // leaving `free` untouched, for an unknown zone, a failing store or a missing row.
    bool readFree(const std::string& zone, int64_t& free) {
        const ZoneConfig* z = m_config.zone(zone);
        std::vector<ZoneRow> rows;
        std::string error;
        if (z == nullptr || !m_store->list(rows, error)) {
            return false;
        }
        for (const auto& r : rows) {
            if (r.name == zone) {
                free = freeOf(*z, r.occupied);
                return true;
            }
        }
        return false;
    }

    void startBoards() {
        std::vector<std::string> names;
        for (const auto& z : m_config.zones) {
            names.insert(names.end(), z.boards.begin(), z.boards.end());
        }
        for (const auto& l : m_config.lanes) {
            if (!l.board.empty()) {
                names.push_back(l.board);
            }
        }
        // Only now is the lock taken: onRecord() may be looking up a board on another thread.
        // loop() calls this with the mutex released, as std::mutex cannot be locked twice by one
        // thread.
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& name : names) {
            // A board may be named by several zones and lanes. It gets one driver, so two drivers
            // never write to the same display.
            if (m_boards.count(name) != 0) {
                continue;
            }
            m_boards[name] = std::make_unique<BoardDriver>(
                name,
                [](const std::string& board, const qztgw::DeviceCommand& command) {
                    return qztgw::GatewayExtensions::instance().runOnBoard(board, command);
                },
                [this](const std::string& zone, int64_t& free) { return readFree(zone, free); },
                m_log);
        }
    }

    // Each pass clears m_dirty, releases the mutex, does the slow work and then sleeps until it is
    // woken or a second has gone by. The mutex is free meanwhile, so the collector's worker does
    // not wait for the store.
    void loop() {
        auto lastRepublish = std::chrono::steady_clock::now();
        auto lastPrune = std::chrono::steady_clock::time_point{};
        int generation = 0;
        std::unique_lock<std::mutex> lock(m_mutex);
        while (!m_stopping) {
            // Cleared before the refresh, not after it: a change arriving during the pass sets it
            // again, and the wait below returns at once for another pass.
            m_dirty = false;
            lock.unlock();
            // A changed generation makes every zone be published again. Going from 0 to 1 also
            // starts the boards; going from 1 to 2 only republishes.
            const int now = qztgw::GatewayExtensions::instance().generation();
            bool republish = now != generation ||
                             std::chrono::steady_clock::now() - lastRepublish >= kRepublishEvery;
            if (now != generation && generation == 0) {
                startBoards();  // the boards are reached through the gateway
            }
            generation = now;
            if (republish) {
                lastRepublish = std::chrono::steady_clock::now();
            }
            refresh(republish);
            if (std::chrono::steady_clock::now() - lastPrune >= std::chrono::hours(1)) {
                lastPrune = std::chrono::steady_clock::now();
                std::string error;
                // The error is ignored on purpose of the flow here: pruning is tried again an hour
                // later, and rows kept too long do no harm to the counts.
                m_store->prune(utcText(std::time(nullptr) - kSamplesKeptSeconds), error);
            }
            lock.lock();
            m_wake.wait_for(lock, kRefreshEvery, [this] { return m_stopping || m_dirty; });
        }
    }

    // One pass over the configured zones: read all rows at once, reset those that are due, publish
    // what changed, then update the boards and the samples.
    void refresh(bool republish) {
        std::vector<ZoneRow> rows;
        std::string error;
        if (!m_store->list(rows, error)) {
            // m_failing limits an outage to one warning when it begins and one message when it
            // ends, instead of a line every second.
            if (!m_failing) {
                m_log.event("warning", "zones", "", "occupancy: cannot read the zones: " + error);
            }
            m_failing = true;
            return;
        }
        if (m_failing) {
            m_log.event("info", "zones", "", "occupancy: the zones are read again");
        }
        m_failing = false;
        const std::time_t wall = std::time(nullptr);
        const SiteTime site = siteTime(m_site, wall);
        for (const auto& z : m_config.zones) {
            auto row = std::find_if(rows.begin(), rows.end(),
                                    [&](const ZoneRow& r) { return r.name == z.name; });
            if (row == rows.end()) {
                // The zone is skipped in this pass; the next one reads the row made here.
                m_store->ensure(z.name, firstResetDay(z, site), error);
                continue;
            }
            // Tests "at or past the reset time", not equality, so a reset missed while qztd was
            // down is made up later the same day. With a reset at minute 240, a row last reset
            // yesterday is due at minute 240 and still due at 600; once it carries today's date it
            // is not.
            if (z.resetGiven && site.minute >= z.resetMinute && row->resetDay < site.day) {
                bool done = false;
                int64_t before = 0;
                const std::string at = qztd::utcNow();
                // `done` tells whether this call made the reset. Only then is it audited and
                // logged, so each reset is recorded once.
                if (m_store->resetIfDue(z.name, z.resetTo, site.day, at, done, before, error) &&
                    done) {
                    // The local copy follows, so this pass already publishes and shows the count
                    // after the reset.
                    row->occupied = z.resetTo;
                    row->updatedAt = at;
                    qztgw::AuditEntry entry;
                    entry.actor = "service";
                    entry.via = "schedule";
                    entry.action = "zone.reset";
                    entry.target = z.name;
                    entry.parameters = {
                        {"occupied", z.resetTo}, {"before", before}, {"day", site.day}};
                    entry.result = "ok";
                    qztgw::audit(entry);
                    m_log.event("info", "zone", "",
                                "zone " + z.name + ": daily reset to " + std::to_string(z.resetTo) +
                                    " (was " + std::to_string(before) + ")",
                                {{"zone", z.name}, {"occupied", z.resetTo}, {"before", before}});
                }
                // Changes only this pass's copy. The next pass reads the store again, so a reset
                // that failed there is still due and is tried again.
                row->resetDay = site.day;
            }
            const nlohmann::json shape = zoneJson(z, *row);
            const std::string text = shape.dump();
            std::vector<BoardDriver*> boards;
            bool changed = false;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                Cached& c = m_cache[z.name];
                // The JSON includes updated_at, so a correction to the same number is published
                // too.
                changed = !c.known || c.row.occupied != row->occupied || c.published != text;
                c.row = *row;
                c.known = true;
                c.published = text;
                for (const auto& b : z.boards) {
                    auto it = m_boards.find(b);
                    if (it != m_boards.end()) {
                        // Collected under the lock and used after it. The pointers stay valid
                        // because drivers are only added while the loop runs and are destroyed
                        // after it is joined.
                        boards.push_back(it->second.get());
                    }
                }
            }
            if (changed || republish) {
                qztgw::GatewayExtensions::instance().publish("zone", "zones/" + z.name, shape);
            }
            for (BoardDriver* b : boards) {
                // Called in every pass, changed or not, unlike the publishing above.
                b->show(freeOf(z, row->occupied), z.fullText);
            }
            sample(z.name, row->occupied);
        }
    }

    // Thins the counts for the day's chart. Say 40 is sampled at 0 s and the count becomes 41 at 3
    // s: it is not due until 10 s, when 41 is stored. If it then stays 41, the next sample comes
    // at 310 s.
    void sample(const std::string& zone, int64_t occupied) {
        auto now = std::chrono::steady_clock::now();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            Cached& c = m_cache[zone];
            bool due = (occupied != c.sampled && now - c.sampledAt >= kSampleGap) ||
                       now - c.sampledAt >= kSampleEvery;
            if (!due) {
                return;
            }
            // Noted before the write, so a failed write is not repeated every second; the next
            // sample comes when it is due again.
            c.sampled = occupied;
            c.sampledAt = now;
        }
        std::string error;
        m_store->addSample(zone, qztd::utcNow(), occupied, error);
    }

    // Constant after construction, so all threads read it without a lock.
    const OccupancyConfig m_config;
    qzttools::SiteZone m_site;  // the site's time zone, for the daily reset
    // Used by the HTTP threads and the loop at the same time, without m_mutex.
    std::unique_ptr<ZoneStore> m_store;
    qztd::Collector& m_collector;
    qztd::Logger& m_log;
    int m_listener = 0;
    // Touched only in refresh(), on the loop's thread, and so needs no lock.
    bool m_failing = false;  // the loop's own

    std::mutex m_mutex;  // guards what follows
    std::condition_variable m_wake;
    bool m_stopping = false;
    bool m_dirty = false;
    std::map<std::string, Cached> m_cache;
    std::map<std::string, std::unique_ptr<BoardDriver>> m_boards;

    std::thread m_thread;
};

}  // namespace

// Registers the routes, the metrics, the config check and the factory; nothing runs until the
// factory is called. The routes look up the running service on each request, because they are
// registered before it exists and may outlive it.
void registerOccupancyPart() {
    auto& ext = qztgw::GatewayExtensions::instance();
    ext.addRoute("GET", "/api/v1/zones", [](const httplib::Request&, httplib::Response& res) {
        std::shared_lock<std::shared_mutex> lock(running().mutex);
        if (running().service == nullptr) {
            // Without zones the answer has the same shape with an empty list, so a client needs no
            // special case.
            sendJson(res, 200, {{"zones", nlohmann::json::array()}});
        } else {
            running().service->getZones(res);
        }
    });
    ext.addRoute("GET", "/api/v1/zones/today", [](const httplib::Request&, httplib::Response& res) {
        std::shared_lock<std::shared_mutex> lock(running().mutex);
        if (running().service == nullptr) {
            sendJson(res, 200, {{"since", nullptr}, {"zones", nlohmann::json::object()}});
        } else {
            running().service->getToday(res);
        }
    });
    ext.addRoute("PUT", "/api/v1/zones/{name}/occupancy",
                 [](const httplib::Request& req, httplib::Response& res) {
                     Correction c;
                     // The body is checked before the lock is taken and the zone looked up, so a
                     // bad body gets 400 even when the zone does not exist.
                     if (!readCorrection(req, c, res)) {
                         return;
                     }
                     const std::string name = req.matches[1];
                     std::shared_lock<std::shared_mutex> lock(running().mutex);
                     if (running().service == nullptr) {
                         sendError(res, 404, "no zone named " + name);
                     } else {
                         running().service->correct(name, c, req, res);
                     }
                 });
    ext.addMetrics([] {
        std::shared_lock<std::shared_mutex> lock(running().mutex);
        return running().service == nullptr ? std::string() : running().service->metricsText();
    });
    // Only the errors matter here; the config that was read is dropped, and the factory below
    // reads it again.
    qztd::addConfigCheck([](const toml::table& document, std::vector<qztd::ConfigError>& errors) {
        readOccupancyConfig(document, errors);
    });
    qztd::addServicePart([](qztd::Collector& collector, qztd::Logger& log,
                            std::string& error) -> std::unique_ptr<qztd::ServicePart> {
        std::vector<qztd::ConfigError> problems;
        OccupancyConfig config = readOccupancyConfig(collector.config().document, problems);
        if (!problems.empty()) {
            error = "occupancy: " + problems.front().reason;
            return nullptr;
        }
        // Null with no error means there is nothing to run, and qztd starts without this part. The
        // other null returns come with a reason, which stops the start.
        if (config.zones.empty()) {
            return nullptr;
        }
        auto store = makeZoneStore(collector.config().storeUrl);
        if (!store || !store->open(error)) {
            error = "occupancy: cannot open the store" + (error.empty() ? "" : ": " + error);
            return nullptr;
        }
        auto part =
            std::make_unique<OccupancyService>(std::move(config), std::move(store), collector, log);
        // On failure the part is destroyed here, and its destructor undoes whatever start() had
        // set up.
        if (!part->start(error)) {
            return nullptr;
        }
        return part;
    });
}

}  // namespace qztocc
