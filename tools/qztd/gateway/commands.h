// The commands the gateway sends to devices, shared by the HTTP API and MQTT:
// a JSON request becomes one device operation, and the device's result string
// becomes an outcome with an HTTP status and the JSON error shape.
#ifndef QZT_TOOLS_QZTD_GATEWAY_COMMANDS_H
#define QZT_TOOLS_QZTD_GATEWAY_COMMANDS_H

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "host.h"

class IVok;

namespace qztgw {

// The end of a request.  `http` is 200 on success; otherwise `error` is the
// short kind ("bad request", "device refused", ...) and `reason` says why.
struct Outcome {
    int http = 200;
    std::string error;
    std::string reason;
    std::string status;   // the device's status result when it refused
    nlohmann::json body;  // what a success answers

    bool ok() const { return http == 200; }
    nlohmann::json toJson() const;
};

Outcome failure(int http, const std::string& reason, const std::string& status = "");

// A checked request, ready to run on the device object.
struct DeviceCommand {
    std::function<std::string(IVok&)> run;  // returns the device's result string
    nlohmann::json echo;                    // what was asked, for the answer
};

// Controller commands by kind: "barrier", "clock", "voice".  False with a 400
// outcome when the kind or the body is not a valid request; nothing is sent.
bool parseControllerCommand(const std::string& kind, const nlohmann::json& body, DeviceCommand& out,
                            Outcome& refused);
// An LED board's text: {"text": "..."}, 1 to 64 bytes, no control characters.
bool parseBoardText(const nlohmann::json& body, DeviceCommand& out, Outcome& refused);

// The device's result string as an outcome: "0" success, "9" silent (502),
// any other result a refusal (409) carrying it as the status.
Outcome outcomeOfResult(const std::string& result);

// Runs a checked controller command on the host's worker for `device` and
// answers as the API and MQTT do: the result, 404 for an unknown device, 503
// when it never ran, 504 when it was sent but its outcome is unknown.
Outcome runCommand(GatewayHost& host, const std::string& device, const std::string& kind,
                   const DeviceCommand& command);

// "2024-05-06T10:00:00" (or with a blank) as the controller's 7 clock bytes,
// hex text.  False for any other text or an impossible date.
bool clockPayload(const std::string& time, std::string& hex);

}  // namespace qztgw

#endif  // QZT_TOOLS_QZTD_GATEWAY_COMMANDS_H
