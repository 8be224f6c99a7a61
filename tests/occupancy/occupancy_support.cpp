/*
 * Runs simulated LED boards as a child process and collects the two sides the zone tests compare:
 * what the simulator's journal adds up to, and what qztd reports over HTTP. The constructor starts
 * the simulator, waits for its "ready" line and learns the board ports from its output; shown()
 * then reads the state file again on each call. The HTTP helpers open a new client per call and
 * turn a failed request into a return value, so a test can poll them until the expected state
 * appears.
 */
#include "occupancy_support.h"

#include <httplib.h>
#include <signal.h>

#include <fstream>
#include <sstream>

namespace occtest {

BoardSim::BoardSim(const gwtest::TempDir& dir, const std::vector<int>& stations) {
    // Numbers the files of each simulator, so that several in one directory don't overwrite each
    // other.
    static int count = 0;
    const std::string base = dir.file("boards" + std::to_string(count++));
    m_file = base + ".json";
    m_err = base + ".err";
    std::vector<std::string> argv = {QZTSIM_PATH, "--duration", "300",
                                     "--trace",   "--boards",   m_file};
    for (int s : stations) {
        argv.push_back("--led");
        // Port 0 leaves the choice of a free port to the system; the real one is read from the
        // output below.
        argv.push_back("0:" + std::to_string(s));
    }
    m_child.start(argv, base + ".out", m_err);
    const std::string out = base + ".out";
    // The output is parsed once after this wait, so the "led" lines have to be printed before
    // "ready".
    if (!gwtest::waitUntil(
            [&] { return gwtest::readFile(out).find("ready\n") != std::string::npos; },
            std::chrono::seconds(5))) {
        throw std::runtime_error("qztsim did not start: " + gwtest::readFile(base + ".err"));
    }
    std::istringstream lines(gwtest::readFile(out));
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("led ", 0) == 0) {
            std::string where = line.substr(4, line.find(' ', 4) - 4);
            m_ports.push_back(std::stoi(where.substr(where.rfind(':') + 1)));
        }
    }
}

void BoardSim::suspend() {
    // A stopped process keeps its sockets open, so the peer meets silence and not a closed
    // connection.
    kill(m_child.pid(), SIGSTOP);
}

void BoardSim::resume() {
    kill(m_child.pid(), SIGCONT);
}

std::map<int, BoardSim::Shown> BoardSim::shown() const {
    std::map<int, Shown> out;
    // With exceptions off, a half-written file gives a value that is no object, and the caller
    // gets an empty map and can try again.
    nlohmann::json j = nlohmann::json::parse(gwtest::readFile(m_file), nullptr, false);
    if (!j.is_object() || !j["boards"].is_array()) {
        return out;
    }
    for (const auto& b : j["boards"]) {
        out[b.value("port", 0)] = {b.value("free", -1), b.value("text", std::string()),
                                   b.value("message", std::string())};
    }
    return out;
}

namespace {

// Sums `weight` of each journal record's event byte over the given ports.
long journalSum(const std::string& journal, const std::set<int>& ports, int entry, int exit) {
    std::ifstream in(journal);
    long count = 0;
    int port = 0;
    std::string hex;
    while (in >> port >> hex) {
        // Byte 4 is the hex characters 8 and 9, so a record needs at least 10 characters to have
        // an event.
        if (ports.count(port) == 0 || hex.size() < 10) {
            continue;
        }
        const std::string event = hex.substr(8, 2);
        count += event == "01" ? entry : event == "02" ? exit : 0;
    }
    return count;
}

}  // namespace

long journalCount(const std::string& journal, const std::set<int>& ports) {
    // With 8 entries and 4 exits this gives 4, and journalPasses gives 12. Other events add 0 to
    // both.
    return journalSum(journal, ports, 1, -1);
}

long journalPasses(const std::string& journal, const std::set<int>& ports) {
    return journalSum(journal, ports, 1, 1);
}

nlohmann::json zones(int httpPort) {
    httplib::Client client("127.0.0.1", httpPort);
    client.set_read_timeout(5, 0);
    auto res = client.Get("/api/v1/zones");
    if (!res || res->status != 200) {
        return nlohmann::json::object();
    }
    return nlohmann::json::parse(res->body, nullptr, false);
}

long occupied(int httpPort, const std::string& zone) {
    nlohmann::json j = zones(httpPort);
    // zones() can also return a discarded value when the body is not JSON, hence the type check
    // before indexing.
    if (j.is_object() && j["zones"].is_array()) {
        for (const auto& z : j["zones"]) {
            if (z.value("name", std::string()) == zone) {
                return z.value("occupied", -1000000L);
            }
        }
    }
    return -1000000;
}

int correct(int httpPort, const std::string& zone, const std::string& body, nlohmann::json& answer,
            const std::string& token) {
    httplib::Client client("127.0.0.1", httpPort);
    client.set_read_timeout(5, 0);
    httplib::Headers headers;
    if (!token.empty()) {
        headers.emplace("Authorization", "Bearer " + token);
    }
    auto res =
        client.Put("/api/v1/zones/" + zone + "/occupancy", headers, body, "application/json");
    if (!res) {
        // 0 is no HTTP status, so it marks a request without a response; `answer` then keeps its
        // old value.
        return 0;
    }
    answer = nlohmann::json::parse(res->body, nullptr, false);
    return res->status;
}

}  // namespace occtest

namespace occtest {

int getJson(int httpPort, const std::string& path, const std::string& token,
            nlohmann::json& answer) {
    httplib::Client client("127.0.0.1", httpPort);
    client.set_read_timeout(5, 0);
    httplib::Headers headers;
    if (!token.empty()) {
        headers.emplace("Authorization", "Bearer " + token);
    }
    auto res = client.Get(path, headers);
    if (!res) {
        return 0;
    }
    answer = nlohmann::json::parse(res->body, nullptr, false);
    return res->status;
}

}  // namespace occtest
