// The one table that decides what role each HTTP route needs.  The HTTP
// layer's access check (access.h) reads it for every request, HttpApi::add
// refuses a route the table does not know, and docs/openapi.yaml states the
// same role per route (x-qztd-role), which a test compares.
#ifndef QZT_TOOLS_QZTD_GATEWAY_ROUTES_H
#define QZT_TOOLS_QZTD_GATEWAY_ROUTES_H

#include <string>
#include <vector>

namespace qztgw {

// Roles in rising order: each allows everything the ones below it allow.
// `Public` routes need no credentials at all.
enum class Role { Public = 0, Viewer = 1, Operator = 2, Admin = 3 };

const char* roleName(Role role);
// "viewer", "operator" or "admin" (never "public"); false for any other text.
bool parseRole(const std::string& text, Role& role);
inline bool roleAllows(Role held, Role needed) {
    return static_cast<int>(held) >= static_cast<int>(needed);
}

struct RouteRole {
    const char* method;  // GET, POST, PUT, DELETE
    const char* path;    // "{name}" stands for one path segment, as in openapi.yaml
    Role role;
};

// Every route of the API, the dashboard's page and /metrics.
const std::vector<RouteRole>& routeRoles();

// The entry whose method and pattern match the request (HEAD as GET); null
// when none does.
const RouteRole* findRoute(const std::string& method, const std::string& path);
// The entry for exactly this method and pattern; null when the table lacks it.
const RouteRole* routeEntry(const std::string& method, const std::string& pattern);

}  // namespace qztgw

#endif  // QZT_TOOLS_QZTD_GATEWAY_ROUTES_H
