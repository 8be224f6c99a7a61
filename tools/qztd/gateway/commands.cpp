/*
 * Turns JSON requests into device operations and the devices' result strings into outcomes with an
 * HTTP status. A parse function checks the body in full and fills a DeviceCommand whose `run`
 * holds its own copies of the checked values. Parsing sends nothing: for controllers, runCommand()
 * hands `run` to the host's worker, and the result string goes through outcomeOfResult(). Refusals
 * at either stage are built by failure(), and Outcome::toJson() picks between answer and error
 * shape.
 */
#include "commands.h"

#include <qztsdk/IVok.h>

#include "layout.h"

namespace qztgw {

namespace {

// Barrier actions and the equipment-output work mode that drives each one
// (work modes 0 to 4 send the action bytes 20 to 24); the sound stays silent.
struct BarrierAction {
    const char* name;
    unsigned char workModel;
};
// parseBarrier() matches these names exactly, case included. Its two error messages list them by
// hand, so a new row means changing both.
constexpr BarrierAction kBarrierActions[] = {
    {"open", 0}, {"close", 1}, {"stop", 2}, {"hold", 3}, {"release", 4},
};
constexpr unsigned char kSilent = 0;

constexpr int kVoicePrompts = 7;
// Counted in bytes, not characters: at 3 bytes each in UTF-8, 21 Chinese characters (63 bytes) fit
// and 22 do not.
constexpr size_t kBoardTextMax = 64;

bool parseBarrier(const nlohmann::json& body, DeviceCommand& out, Outcome& refused) {
    auto it = body.find("action");
    if (it == body.end() || !it->is_string()) {
        refused = failure(400, "give \"action\": open, close, stop, hold or release");
        return false;
    }
    for (const auto& action : kBarrierActions) {
        if (*it == action.name) {
            unsigned char model = action.workModel;
            // `model` is captured by value because the lambda runs later, when `body` may be gone.
            out.run = [model](IVok& vok) { return vok.park_equipmentOutput(model, kSilent); };
            out.echo = {{"action", action.name}};
            return true;
        }
    }
    refused = failure(400, "unknown action; use open, close, stop, hold or release");
    return false;
}

bool parseClock(const nlohmann::json& body, DeviceCommand& out, Outcome& refused) {
    auto time = body.find("time");
    auto sync = body.find("sync");
    // Equal means both keys are missing or both are given; either way the request does not say
    // which time to set.
    if ((time == body.end()) == (sync == body.end())) {
        refused = failure(400, "give either \"time\" or \"sync\": true");
        return false;
    }
    if (sync != body.end()) {
        if (!sync->is_boolean() || !sync->get<bool>()) {
            refused = failure(400, "\"sync\" must be true");
            return false;
        }
        // The controller keeps local civil time; read the host's clock when
        // the command runs, not when it was queued.
        out.run = [](IVok& vok) {
            std::string hex = qzttools::toHex(qzttools::encodeClock(qzttools::localNow()));
            return vok.park_loadTime(hex.c_str());
        };
        out.echo = {{"sync", true}};
        return true;
    }
    // A given time is encoded now, so an impossible date is refused before anything is queued; the
    // lambda carries the finished hex text.
    std::string hex;
    if (!time->is_string() || !clockPayload(time->get<std::string>(), hex)) {
        refused = failure(400, "\"time\" must be a valid date and time, YYYY-MM-DDThh:mm:ss");
        return false;
    }
    out.run = [hex](IVok& vok) { return vok.park_loadTime(hex.c_str()); };
    out.echo = {{"time", *time}};
    return true;
}

bool parseVoice(const nlohmann::json& body, DeviceCommand& out, Outcome& refused) {
    auto it = body.find("prompt");
    // The type is tested before the value is read, and the range before the cast to unsigned char;
    // otherwise 257 would wrap to prompt 1.
    if (it == body.end() || !it->is_number_integer() || it->get<int64_t>() < 1 ||
        it->get<int64_t>() > kVoicePrompts) {
        refused = failure(400, "\"prompt\" must be a whole number from 1 to 7");
        return false;
    }
    auto prompt = static_cast<unsigned char>(it->get<int>());
    out.run = [prompt](IVok& vok) { return vok.park_playVoice(prompt, ""); };
    out.echo = {{"prompt", prompt}};
    return true;
}

}  // namespace

// `body` is shown on success alone; a refusal answers with its error and reason, plus the device's
// status when there is one.
nlohmann::json Outcome::toJson() const {
    if (ok()) {
        return body;
    }
    nlohmann::json j = {{"error", error}, {"reason", reason}};
    if (!status.empty()) {
        j["status"] = status;
    }
    return j;
}

// Derives the short error kind from the code, so callers supply just the reason. `http` must not
// be 200, or ok() would take the failure for a success.
Outcome failure(int http, const std::string& reason, const std::string& status) {
    Outcome o;
    o.http = http;
    o.reason = reason;
    o.status = status;
    switch (http) {
        case 400:
            o.error = "bad request";
            break;
        case 401:
            o.error = "unauthorized";
            break;
        case 403:
            o.error = "forbidden";
            break;
        case 404:
            o.error = "not found";
            break;
        case 409:
            o.error = "refused by the device";
            break;
        case 429:
            o.error = "too many requests";
            break;
        case 502:
            o.error = "device silent";
            break;
        case 503:
            o.error = "unavailable";
            break;
        case 504:
            o.error = "outcome unknown";
            break;
        default:
            o.error = "error";
            break;
    }
    return o;
}

// On true `out` is filled, on false `refused` is: 400 for a bad body, 404 for an unknown kind.
bool parseControllerCommand(const std::string& kind, const nlohmann::json& body, DeviceCommand& out,
                            Outcome& refused) {
    if (!body.is_object()) {
        refused = failure(400, "the body must be a JSON object");
        return false;
    }
    if (kind == "barrier") {
        return parseBarrier(body, out, refused);
    }
    if (kind == "clock") {
        return parseClock(body, out, refused);
    }
    if (kind == "voice") {
        return parseVoice(body, out, refused);
    }
    refused = failure(404, "no such command: " + kind);
    return false;
}

bool parseBoardText(const nlohmann::json& body, DeviceCommand& out, Outcome& refused) {
    if (!body.is_object()) {
        refused = failure(400, "the body must be a JSON object");
        return false;
    }
    auto it = body.find("text");
    if (it == body.end() || !it->is_string()) {
        refused = failure(400, "give \"text\"");
        return false;
    }
    const std::string text = it->get<std::string>();
    if (text.empty() || text.size() > kBoardTextMax) {
        refused = failure(400, "\"text\" must have 1 to 64 bytes");
        return false;
    }
    // The bytes are read as unsigned so that UTF-8 bytes from 0x80 up pass; as signed char, 0xE4
    // would be negative and count as below 0x20.
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F) {
            refused = failure(400, "\"text\" must not hold control characters");
            return false;
        }
    }
    std::string hex = qzttools::toHex(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    out.run = [hex](IVok& vok) { return vok.led_showMessage(hex.c_str()); };
    out.echo = {{"text", text}};
    return true;
}

Outcome outcomeOfResult(const std::string& result) {
    if (result == "0") {
        return Outcome{};
    }
    // An empty result counts as silence like "9". Any other text is a refusal, so "1" gives 409
    // with status "1".
    if (result == "9" || result.empty()) {
        return failure(502, "no valid answer from the device");
    }
    return failure(409, "the device refused the command with status " + result, result);
}

Outcome runCommand(GatewayHost& host, const std::string& device, const std::string& kind,
                   const DeviceCommand& command) {
    std::string result;
    // Every case but Ran returns here. The codes tell the sender whether repeating is harmless:
    // 503 means nothing was sent, 504 that the device may already have acted. For HeldElsewhere,
    // `result` carries a detail for the message instead of a device status.
    switch (host.runOnDevice(device, command.run, result)) {
        case RunStatus::UnknownDevice:
            return failure(404, "no device named " + device);
        case RunStatus::Unavailable:
            return failure(503, "the device's worker is busy or stopping; nothing was sent");
        case RunStatus::Unfinished:
            return failure(504, "the command was sent but did not finish; its outcome is unknown");
        case RunStatus::HeldElsewhere:
            return failure(503, device + " is collected by another qztd" +
                                    (result.empty() ? "" : " (" + result + ")") +
                                    "; nothing was sent: send the command there, or over MQTT");
        case RunStatus::Ran:
            break;
    }
    // The body is filled for a refusal too, but toJson() leaves it out unless ok().
    Outcome outcome = outcomeOfResult(result);
    outcome.body = command.echo;
    outcome.body["device"] = device;
    outcome.body["command"] = kind;
    outcome.body["result"] = "ok";
    return outcome;
}

bool clockPayload(const std::string& time, std::string& hex) {
    // The length test comes first, so reading index 10, the separator between date and time, stays
    // in range. `hex` is written only on success.
    if (time.size() != 19 || (time[10] != 'T' && time[10] != ' ')) {
        return false;
    }
    qzttools::CivilTime t;
    if (!qzttools::parseDateTime(time, t) || !qzttools::isValidCivil(t) || t.year < 2000 ||
        t.year > 2099) {
        return false;
    }
    hex = qzttools::toHex(qzttools::encodeClock(t));
    return true;
}

}  // namespace qztgw
