// The route-role table against docs/openapi.yaml: the same routes, each with
// the same role, so the description never promises another access rule than
// the one the server applies.
#include "routes.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>

using namespace qztgw;

namespace {

// "METHOD /path" -> x-qztd-role of every operation in the file.
std::map<std::string, std::string> documentedRoles() {
    // A file that cannot be opened yields no lines and so an empty map, which the caller's minimum
    // size turns into a failure.
    std::ifstream yaml(OPENAPI_PATH);
    std::map<std::string, std::string> roles;
    std::string path;
    std::string operation;
    bool inPaths = false;
    // The three patterns tell the levels apart by indentation alone: two spaces for a path, four
    // for a method, six for the role. A reindented YAML file would no longer match.
    static const std::regex pathLine(R"(^  (/[^:]*):\s*$)");
    static const std::regex methodLine(R"(^    (get|post|put|delete|patch):\s*$)");
    static const std::regex roleLine(R"(^      x-qztd-role:\s*(\w+)\s*$)");
    for (std::string line; std::getline(yaml, line);) {
        std::smatch m;
        if (line.rfind("paths:", 0) == 0) {
            inPaths = true;
        } else if (!line.empty() && line[0] != ' ') {
            inPaths = false;
        } else if (inPaths && std::regex_match(line, m, pathLine)) {
            path = m[1];
        } else if (inPaths && std::regex_match(line, m, methodLine)) {
            std::string method = m[1];
            for (auto& c : method) {
                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            }
            operation = method + " " + path;
            // Stands until a role line replaces it. The role pattern takes word characters only,
            // so an operation without a role stays visible in the comparison instead of vanishing.
            roles[operation] = "(none)";
        } else if (inPaths && std::regex_match(line, m, roleLine)) {
            roles[operation] = m[1];
        }
    }
    return roles;
}

}  // namespace

TEST(RouteRoles, TableAndOpenApiAgreeOnEveryRouteAndRole) {
    const auto documented = documentedRoles();
    ASSERT_GE(documented.size(), 10u) << OPENAPI_PATH;
    std::map<std::string, std::string> table;
    for (const auto& r : routeRoles()) {
        // A map keeps one entry per key, so a repeated route has to be caught at insertion; the
        // comparison below could not show it.
        EXPECT_TRUE(table.emplace(std::string(r.method) + " " + r.path, roleName(r.role)).second)
            << "twice in the table: " << r.method << " " << r.path;
    }
    // Comparing whole maps catches a route missing on either side as well as a differing role.
    EXPECT_EQ(table, documented);
}

TEST(RouteRoles, RequestsFindTheirRoute) {
    struct Case {
        const char* method;
        const char* path;
        const char* pattern;  // nullptr: no route
    };
    // HEAD is expected to find the GET route, while GET on the POST-only barrier path finds none.
    // `{name}` stands for exactly one non-empty segment: "lane-1" fits, "" and "a/b" do not.
    const Case cases[] = {
        {"GET", "/api/v1/devices", "/api/v1/devices"},
        {"HEAD", "/api/v1/devices", "/api/v1/devices"},
        {"POST", "/api/v1/devices/lane-1/barrier", "/api/v1/devices/{name}/barrier"},
        {"GET", "/api/v1/devices/lane-1/barrier", nullptr},
        {"POST", "/api/v1/devices//barrier", nullptr},
        {"POST", "/api/v1/devices/a/b/barrier", nullptr},
        {"GET", "/api/v1/audit.csv", "/api/v1/audit.csv"},
        {"GET", "/api/v1/audit", "/api/v1/audit"},
        {"GET", "/api/v1/tariffs/hourly/plot.svg", "/api/v1/tariffs/{name}/plot.svg"},
        {"GET", "/api/v1/devices/", nullptr},
        {"DELETE", "/api/v1/session", "/api/v1/session"},
    };
    for (const auto& c : cases) {
        const RouteRole* r = findRoute(c.method, c.path);
        if (c.pattern == nullptr) {
            EXPECT_EQ(r, nullptr) << c.method << " " << c.path;
        } else {
            // Must be an ASSERT, since the next line reads through the pointer.
            ASSERT_NE(r, nullptr) << c.method << " " << c.path;
            EXPECT_STREQ(r->path, c.pattern);
        }
    }
}
