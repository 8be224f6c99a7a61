// Helpers of the occupancy tests: LED boards in a qztsim of their own (so
// they can be silenced alone), what the simulator's journal says a zone
// holds, and the zone routes of a running qztd.
#ifndef QZT_TESTS_OCCUPANCY_SUPPORT_H
#define QZT_TESTS_OCCUPANCY_SUPPORT_H

#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "harness.h"

namespace occtest {

// qztsim with `stations.size()` LED boards (the given station addresses)
// writing --boards FILE.
class BoardSim {
public:
    BoardSim(const gwtest::TempDir& dir, const std::vector<int>& stations);
    // The simulator's --trace so far: one line per frame and what the board did.
    std::string trace() const { return gwtest::readFile(m_err); }
    int port(size_t i) const { return m_ports.at(i); }
    // SIGSTOP / SIGCONT: the boards fall silent and come back.
    void suspend();
    void resume();

    struct Shown {
        int free = -1;
        std::string text;
        std::string message;
    };
    // Per board port what the --boards file says it shows now.
    std::map<int, Shown> shown() const;

private:
    gwtest::Child m_child;
    std::string m_file;
    std::string m_err;
    std::vector<int> m_ports;
};

// Entries minus exits of the journal's records of the given controller ports
// (event byte 4: 01 entry, 02 exit).
long journalCount(const std::string& journal, const std::set<int>& ports);
// Entries and exits of those ports together.
long journalPasses(const std::string& journal, const std::set<int>& ports);

// GET /api/v1/zones; an empty object when it fails.
nlohmann::json zones(int httpPort);
// The occupied count of `zone` by GET; -1000000 when it cannot be read.
long occupied(int httpPort, const std::string& zone);
// PUT /api/v1/zones/{zone}/occupancy with `body`; returns the status.
int correct(int httpPort, const std::string& zone, const std::string& body, nlohmann::json& answer,
            const std::string& token = "");
// GET of `path` with the bearer token ("" none); the status, the body in `answer`.
int getJson(int httpPort, const std::string& path, const std::string& token,
            nlohmann::json& answer);

}  // namespace occtest

#endif  // QZT_TESTS_OCCUPANCY_SUPPORT_H
