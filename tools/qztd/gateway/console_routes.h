// The operator console's routes: record search with paging both ways, the
// CSV export of a search (streamed), counts and sums per hour or day, and the
// fee quote of a tariff file.  docs/openapi.yaml describes each.
#ifndef QZT_TOOLS_QZTD_GATEWAY_CONSOLE_ROUTES_H
#define QZT_TOOLS_QZTD_GATEWAY_CONSOLE_ROUTES_H

#include <functional>
#include <string>

#include "config.h"
#include "host.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace qztgw {

using RouteHandler = std::function<void(const httplib::Request&, httplib::Response&)>;
// Registers one route: method, path ("{name}" for a segment), handler.
using AddRoute = std::function<void(const std::string&, const std::string&, RouteHandler)>;

void addConsoleRoutes(GatewayHost& host, const HttpConfig& config, const AddRoute& add);

// One CSV field by RFC 4180: quoted when it holds a comma, a double quote,
// CR or LF, with its double quotes doubled.
std::string csvField(const std::string& text);

}  // namespace qztgw

#endif  // QZT_TOOLS_QZTD_GATEWAY_CONSOLE_ROUTES_H
