// The audit trail as the gateway and the other parts of qztd write to it:
// one row per command sent to a device, occupancy correction, sign-in and
// user or token change.  The accounts part keeps the rows (append-only, in
// the store); without it running the calls below write nothing.
#ifndef QZT_TOOLS_QZTD_GATEWAY_AUDIT_H
#define QZT_TOOLS_QZTD_GATEWAY_AUDIT_H

#include <nlohmann/json.hpp>
#include <string>

namespace httplib {
struct Request;
}

namespace qztgw {

struct AuditEntry {
    std::string actor;   // who: a user, "service", the MQTT request's actor, ...
    std::string via;     // "http", "dashboard", "mqtt" or "cli"
    std::string action;  // "device.barrier", "board.text", "session.signin", ...
    std::string target;  // the device, board, zone or user acted on
    nlohmann::json parameters = nlohmann::json::object();  // secrets are removed on writing
    std::string result;                                    // "ok", or what went wrong
    std::string client;                                    // the client's address
    bool actorChecked = true;  // false: the actor was asserted by the sender (MQTT)
};

// Appends `entry`; false with a reason when the trail refuses it.  True
// without an accounts part (there is no trail to write to).
bool audit(const AuditEntry& entry, std::string* error = nullptr);

// The same for the request being served: actor, via and client address come
// from its requester (access.h).  Call it from the request's handler.
bool auditRequest(const httplib::Request& req, const std::string& action, const std::string& target,
                  const nlohmann::json& parameters, const std::string& result,
                  std::string* error = nullptr);

}  // namespace qztgw

#endif  // QZT_TOOLS_QZTD_GATEWAY_AUDIT_H
