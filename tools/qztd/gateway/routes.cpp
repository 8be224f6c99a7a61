#include "routes.h"

#include <cstring>

namespace qztgw {

namespace {

// Reads need a viewer, commands to the lanes and boards and corrections of a
// zone's count an operator, the
// controller's clock and everything about other people an admin.  The
// session routes are public: they are how one gets credentials.  The audit
// routes are open to viewers, who see only their own rows
// (accounts/http_routes.cpp).
const std::vector<RouteRole> kRoutes = {
    {"GET", "/", Role::Public},
    {"GET", "/lanes/{name}", Role::Public},  // a page: it holds no data
    {"GET", "/api/v1/health", Role::Public},
    {"POST", "/api/v1/session", Role::Public},
    {"GET", "/api/v1/session", Role::Public},
    {"DELETE", "/api/v1/session", Role::Public},
    {"GET", "/api/v1/devices", Role::Viewer},
    {"GET", "/api/v1/boards", Role::Viewer},
    {"GET", "/api/v1/records", Role::Viewer},
    {"GET", "/api/v1/records.csv", Role::Viewer},
    {"GET", "/api/v1/stats", Role::Viewer},
    {"GET", "/api/v1/records/stream", Role::Viewer},
    {"GET", "/api/v1/tariffs", Role::Viewer},
    {"GET", "/api/v1/tariffs/{name}/plot.svg", Role::Viewer},
    {"GET", "/api/v1/tariffs/{name}/quote", Role::Viewer},
    {"GET", "/api/v1/zones", Role::Viewer},
    {"GET", "/api/v1/zones/today", Role::Viewer},
    {"GET", "/api/v1/audit", Role::Viewer},
    {"GET", "/api/v1/audit.csv", Role::Viewer},
    {"GET", "/metrics", Role::Viewer},
    {"POST", "/api/v1/devices/{name}/barrier", Role::Operator},
    {"POST", "/api/v1/devices/{name}/voice", Role::Operator},
    {"PUT", "/api/v1/boards/{name}/text", Role::Operator},
    {"PUT", "/api/v1/zones/{name}/occupancy", Role::Operator},
    {"PUT", "/api/v1/devices/{name}/clock", Role::Admin},
    {"GET", "/api/v1/users", Role::Admin},
};

// One segment of a pattern against one of the path: "{...}" takes any
// non-empty segment, anything else must be equal.
bool segmentMatches(const std::string& pattern, const std::string& segment) {
    if (pattern.size() >= 2 && pattern.front() == '{' && pattern.back() == '}') {
        return !segment.empty();
    }
    return pattern == segment;
}

std::vector<std::string> segments(const std::string& path) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos) {
            slash = path.size();
        }
        out.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    return out;
}

bool pathMatches(const std::string& pattern, const std::string& path) {
    const auto want = segments(pattern);
    const auto have = segments(path);
    if (want.size() != have.size()) {
        return false;
    }
    for (size_t i = 0; i < want.size(); ++i) {
        if (!segmentMatches(want[i], have[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace

const char* roleName(Role role) {
    switch (role) {
        case Role::Public:
            return "public";
        case Role::Viewer:
            return "viewer";
        case Role::Operator:
            return "operator";
        case Role::Admin:
            return "admin";
    }
    return "public";
}

bool parseRole(const std::string& text, Role& role) {
    for (Role r : {Role::Viewer, Role::Operator, Role::Admin}) {
        if (text == roleName(r)) {
            role = r;
            return true;
        }
    }
    return false;
}

const std::vector<RouteRole>& routeRoles() {
    return kRoutes;
}

const RouteRole* findRoute(const std::string& method, const std::string& path) {
    const std::string m = method == "HEAD" ? "GET" : method;
    for (const auto& route : kRoutes) {
        if (m == route.method && pathMatches(route.path, path)) {
            return &route;
        }
    }
    return nullptr;
}

const RouteRole* routeEntry(const std::string& method, const std::string& pattern) {
    for (const auto& route : kRoutes) {
        if (method == route.method && pattern == route.path) {
            return &route;
        }
    }
    return nullptr;
}

}  // namespace qztgw
