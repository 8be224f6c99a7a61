// The HTTP side of qztd: the JSON API under /api/v1, the record event stream,
// /metrics and the dashboard at /.  docs/openapi.yaml describes every route.
//
// Access: every request passes the one check of access.h, which takes the
// role each route needs from the table in routes.cpp.  Without a token or
// any account the configuration allows only a loopback address to listen on.
#ifndef QZT_TOOLS_QZTD_GATEWAY_HTTP_API_H
#define QZT_TOOLS_QZTD_GATEWAY_HTTP_API_H

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "access.h"
#include "boards.h"
#include "config.h"
#include "event_hub.h"
#include "host.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace qztgw {

class HttpFront;
class EventStreams;
class TlsRelay;
using HttpHandler = std::function<void(const httplib::Request&, httplib::Response&)>;

class HttpApi {
public:
    HttpApi(const HttpConfig& config, GatewayHost& host, Boards& boards, EventHub& hub);
    ~HttpApi();

    // Binds and starts serving on a thread of its own; false with a reason
    // when the address cannot be bound.
    bool start(std::string& reason);
    // Ends the event streams and stops serving; waits for the thread.
    void stop();
    // The bound port (useful with port 0).
    int port() const { return m_port; }
    // Every route served, as "METHOD /path" with "{name}" for a path
    // segment, the form docs/openapi.yaml uses.
    const std::vector<std::string>& routeList() const { return m_routes; }
    // Serves `handler` for METHOD and PATH ("{name}" for a segment).  The
    // route must be in the role table (routes.cpp); start() fails otherwise.
    void add(const std::string& method, const std::string& path, HttpHandler handler);

private:
    void routes();

    HttpConfig m_config;
    GatewayHost& m_host;
    Boards& m_boards;
    EventHub& m_hub;
    std::unique_ptr<HttpFront> m_server;  // an httplib::Server behind the front
    std::shared_ptr<EventStreams> m_streams;
    std::unique_ptr<TlsRelay> m_tls;  // with [http] tls_cert: HTTPS in front of the front
    int m_port = 0;
    std::vector<std::string> m_routes;
    std::vector<std::string> m_unlisted;  // routes refused for want of a role
    AccessPolicy m_access;
};

}  // namespace qztgw

#endif  // QZT_TOOLS_QZTD_GATEWAY_HTTP_API_H
