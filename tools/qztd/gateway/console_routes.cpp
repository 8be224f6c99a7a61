/*
 * Serves the console's read routes over HTTP: paged records, a CSV export, statistics and tariff
 * quotes. The record and statistics handlers turn the parameters into filters, refuse repeated
 * ones and unknown devices, then ask the host and map its status to an answer. Refusals and
 * failures go out as an Outcome in JSON, except once an export is streaming, when the transfer can
 * just be broken off. These handlers keep a reference to the host, which must outlive the routes,
 * while the tariff folder is copied.
 */
#include "console_routes.h"

#include <httplib.h>

#include <algorithm>
#include <memory>

#include "commands.h"
#include "shapes.h"
#include "tariff_page.h"

namespace qztgw {

namespace {

constexpr int kDefaultLimit = 100;
constexpr int kMaxLimit = 1000;
constexpr int kCsvPage = 1000;  // records read per step of an export

void sendJson(httplib::Response& res, int status, const nlohmann::json& body) {
    res.status = status;
    // Record text may hold bytes that are not valid UTF-8. The replace handler swaps them for the
    // replacement character; with the default handler dump would throw and no answer would be
    // built.
    res.set_content(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                    "application/json");
}

void sendOutcome(httplib::Response& res, const Outcome& outcome) {
    sendJson(res, outcome.http, outcome.toJson());
}

bool readCount(const std::string& text, int64_t& value) {
    // Eighteen digits at most keep stoll within int64_t, whose largest value has nineteen, so it
    // cannot throw. Signs and spaces fail the digit test, so the result is never negative.
    if (text.empty() || text.size() > 18 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    value = std::stoll(text);
    return true;
}

// The paging of a records query (after, before, limit, order); false with a
// 400 outcome.
bool readPaging(const httplib::Request& req, Paging& paging, Outcome& refused) {
    paging.limit = kDefaultLimit;
    if (req.has_param("after") && !readCount(req.get_param_value("after"), paging.after)) {
        refused = failure(400, "after must be a record id (a whole number, 0 or more)");
        return false;
    }
    // Zero is refused because the code below takes a before of 0 as not given.
    if (req.has_param("before") &&
        (!readCount(req.get_param_value("before"), paging.before) || paging.before < 1)) {
        refused = failure(400, "before must be a record id (a whole number, 1 or more)");
        return false;
    }
    if (req.has_param("after") && req.has_param("before")) {
        refused = failure(400, "give after or before, not both");
        return false;
    }
    if (req.has_param("order")) {
        const std::string order = req.get_param_value("order");
        if (order != "newest" && order != "oldest") {
            refused = failure(400, "order must be newest or oldest");
            return false;
        }
        paging.newestFirst = order == "newest";
        if (!paging.newestFirst && paging.before > 0) {
            refused = failure(400, "before pages newest first; order=oldest goes with after");
            return false;
        }
    }
    if (req.has_param("limit")) {
        int64_t value = 0;
        if (!readCount(req.get_param_value("limit"), value) || value < 1) {
            refused = failure(400, "limit must be a whole number, 1 or more");
            return false;
        }
        // A larger limit is cut down rather than refused: 5000 gives 1000. Taking the minimum
        // first also keeps the cast to int in range.
        paging.limit = static_cast<int>(std::min<int64_t>(value, kMaxLimit));
    }
    return true;
}

// The query's filters: every parameter but paging and the token, each given once.
bool readFilters(const httplib::Request& req, const std::vector<std::string>& ignored,
                 QueryParams& filters, Outcome& refused) {
    for (const auto& [key, value] : req.params) {
        if (std::find(ignored.begin(), ignored.end(), key) != ignored.end()) {
            continue;
        }
        // The request's parameters are a multimap, so a repeated key comes by twice. The second
        // emplace fails, and the request is refused instead of one value being picked silently.
        if (!filters.emplace(key, value).second) {
            refused = failure(400, key + " is given more than once");
            return false;
        }
    }
    return true;
}

// A query without a device filter passes. An unknown name gets a 404, so a misspelt device is not
// mistaken for one without records.
bool knownDevice(GatewayHost& host, const QueryParams& filters, Outcome& refused) {
    auto it = filters.find("device");
    if (it == filters.end()) {
        return true;
    }
    for (const auto& d : host.devices()) {
        if (d.name == it->second) {
            return true;
        }
    }
    refused = failure(404, "no device named " + it->second);
    return false;
}

// Meant for a status other than Ok: whatever is not BadRequest is reported as a store failure.
Outcome outcomeOf(QueryStatus status, const std::string& reason) {
    if (status == QueryStatus::BadRequest) {
        return failure(400, reason);
    }
    return failure(503, "the store fails: " + reason);
}

// The records route keeps these out of its filters. The export and the statistics leave out just
// the token, so a limit or order given there is passed on as a filter.
const std::vector<std::string> kPagingKeys = {"after", "before", "limit", "order", "token"};

std::string csvLine(const std::vector<std::string>& cells) {
    std::string line;
    for (size_t i = 0; i < cells.size(); ++i) {
        line += (i ? "," : "") + csvField(cells[i]);
    }
    return line + "\r\n";
}

// The column order must match the header the export builds: id, device, collected_at, the fields,
// payload. The collection time falls back to the stored text when there is no converted one.
std::string csvRow(const RecordRow& r) {
    std::vector<std::string> cells = {
        std::to_string(r.id), r.device,
        r.collectedAtText.empty() ? r.collectedAt : r.collectedAtText};
    for (const auto& f : r.fields) {
        cells.push_back(f.display);
    }
    cells.push_back(r.payload);
    return csvLine(cells);
}

// Where an export stands between two calls of its content provider.
struct ExportState {
    QueryParams filters;
    int64_t after = 0;
    bool headerSent = false;
    bool finished = false;
};

}  // namespace

std::string csvField(const std::string& text) {
    // A cell without a comma, quote or line break goes out bare. Otherwise it is wrapped in quotes
    // and inner quotes are doubled: a "b" becomes "a ""b""".
    if (text.find_first_of(",\"\r\n") == std::string::npos) {
        return text;
    }
    std::string out = "\"";
    for (char c : text) {
        out += c;
        if (c == '"') {
            out += '"';
        }
    }
    return out + "\"";
}

void addConsoleRoutes(GatewayHost& host, const HttpConfig& config, const AddRoute& add) {
    add("GET", "/api/v1/records", [&host](const httplib::Request& req, httplib::Response& res) {
        Paging paging;
        QueryParams filters;
        Outcome refused;
        if (!readPaging(req, paging, refused) || !readFilters(req, kPagingKeys, filters, refused) ||
            !knownDevice(host, filters, refused)) {
            sendOutcome(res, refused);
            return;
        }
        std::vector<RecordRow> rows;
        std::string reason;
        QueryStatus status = host.searchRecords(filters, paging, rows, reason);
        if (status != QueryStatus::Ok) {
            sendOutcome(res, outcomeOf(status, reason));
            return;
        }
        nlohmann::json list = nlohmann::json::array();
        for (const auto& r : rows) {
            list.push_back(recordJson(r));
        }
        // The layout's fields in their order, for tables and exports.
        nlohmann::json body = {{"records", list}, {"fields", host.fieldNames()}};
        if (paging.newestFirst || paging.before > 0) {
            // Newest first: the next page is below the last (oldest) record
            // shown; new records come after the first one.
            body["next_before"] = rows.empty() ? paging.before : rows.back().id;
            // With records 90 down to 81 shown, next_before is 81 and next_after is 90. An empty
            // page repeats the before it was given and sets next_after to 0.
            body["next_after"] = rows.empty() ? int64_t{0} : rows.front().id;
        } else {
            // After ids 1 to 100 the next page starts after 100. An empty page repeats the given
            // after, so a client can keep polling with it until new records come.
            body["next_after"] = rows.empty() ? paging.after : rows.back().id;
        }
        sendJson(res, 200, body);
    });

    add("GET", "/api/v1/records.csv", [&host](const httplib::Request& req, httplib::Response& res) {
        // Shared ownership, because the provider runs after this handler has returned and copies
        // of the lambda must continue from the same position.
        auto state = std::make_shared<ExportState>();
        Outcome refused;
        if (!readFilters(req, {"token"}, state->filters, refused) ||
            !knownDevice(host, state->filters, refused)) {
            sendOutcome(res, refused);
            return;
        }
        // A first small read checks the filters while an error can still be
        // an answer of its own; the rows follow page by page as the client
        // takes them, so memory stays the same however many there are.
        Paging probe;
        probe.limit = 1;
        std::vector<RecordRow> rows;
        std::string reason;
        QueryStatus status = host.searchRecords(state->filters, probe, rows, reason);
        if (status != QueryStatus::Ok) {
            sendOutcome(res, outcomeOf(status, reason));
            return;
        }
        res.set_header("Content-Disposition", "attachment; filename=\"records.csv\"");
        res.set_header("Cache-Control", "no-store");
        // The library calls the provider again until it reports done or returns false. One call
        // reads and writes one page, starting after the last id of the page before.
        res.set_chunked_content_provider(
            "text/csv; charset=utf-8; header=present",
            [&host, state](size_t, httplib::DataSink& sink) {
                std::string text;
                // The header goes out with the first page, so an export without records still has
                // its column names.
                if (!state->headerSent) {
                    std::vector<std::string> header = {"id", "device", "collected_at"};
                    for (const auto& name : host.fieldNames()) {
                        header.push_back(name);
                    }
                    header.push_back("payload");
                    text = csvLine(header);
                    state->headerSent = true;
                }
                Paging page;
                page.after = state->after;
                page.limit = kCsvPage;
                std::vector<RecordRow> rows;
                std::string reason;
                if (host.searchRecords(state->filters, page, rows, reason) != QueryStatus::Ok) {
                    return false;  // cut short: the client sees an incomplete transfer
                }
                for (const auto& r : rows) {
                    text += csvRow(r);
                }
                if (!rows.empty()) {
                    state->after = rows.back().id;
                }
                if (!text.empty() && !sink.write(text.data(), text.size())) {
                    return false;
                }
                // A page shorter than kCsvPage is the last. 2500 records take reads of 1000, 1000
                // and 500; exactly 2000 take a third, empty read before the export ends.
                if (rows.size() < static_cast<size_t>(kCsvPage)) {
                    sink.done();
                }
                return true;
            });
    });

    add("GET", "/api/v1/stats", [&host](const httplib::Request& req, httplib::Response& res) {
        QueryParams params;
        Outcome refused;
        if (!readFilters(req, {"token"}, params, refused) || !knownDevice(host, params, refused)) {
            sendOutcome(res, refused);
            return;
        }
        StatsTable table;
        std::string reason;
        QueryStatus status = host.stats(params, table, reason);
        if (status != QueryStatus::Ok) {
            sendOutcome(res, outcomeOf(status, reason));
            return;
        }
        nlohmann::json rows = nlohmann::json::array();
        for (const auto& r : table.rows) {
            // Starts as an object so that a row without counts gives {} rather than null. The JSON
            // library sorts the keys, so the order of the labels in the row is not kept.
            nlohmann::json counts = nlohmann::json::object();
            for (const auto& [label, n] : r.counts) {
                counts[label] = n;
            }
            nlohmann::json row = {
                {"start", r.start}, {"device", r.device}, {"counts", counts}, {"count", r.count}};
            // Both members are left out when the row has no sum, which lets a client tell that
            // case from a sum of 0.
            if (r.hasSum) {
                row["sum"] = r.sum;
                row["sum_text"] = r.sumText;
            }
            rows.push_back(row);
        }
        sendJson(res, 200,
                 {{"bucket", table.bucket}, {"timezone", table.timezone}, {"rows", rows}});
    });

    add("GET", "/api/v1/tariffs/{name}/quote",
        [folder = config.tariffs](const httplib::Request& req, httplib::Response& res) {
            // A missing parameter and an empty one both reach tariffQuote as an empty text.
            auto param = [&](const char* key) {
                return req.has_param(key) ? req.get_param_value(key) : std::string();
            };
            nlohmann::json quote;
            Outcome outcome =
                tariffQuote(folder, req.matches[1], param("entry"), param("exit"), quote);
            if (!outcome.ok()) {
                sendOutcome(res, outcome);
                return;
            }
            sendJson(res, 200, quote);
        });
}

}  // namespace qztgw
