// Pass traffic of the simulated controllers: generated records, the journal
// of every record created, and the state file that keeps the queues across a
// restart of the simulator.
#ifndef QZT_TOOLS_QZTSIM_PASSES_H
#define QZT_TOOLS_QZTSIM_PASSES_H

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "../common/layout.h"
#include "controller.h"

namespace qztsim {

// Record `sequence` of the controller with index `controller` (its position
// on the command line) for `seed`: the same three numbers always give the same
// record, and two sequence numbers of one controller never give the same one
// (the card number carries the sequence number in BCD).  Records contain
// neither CA nor AC, unless `caAc` is set: then every odd sequence number gets
// a card number that starts with the bytes CA AC (followed by the sequence in
// four BCD digits; the time still tells two records apart), as real card
// numbers may.
qzttools::PassRecord generatedPass(uint32_t seed, int controller, uint32_t sequence,
                                   bool caAc = false);

// Appends "<port> <record hex>" per record created, flushed at once.
class Journal {
public:
    Journal() = default;
    ~Journal();
    bool open(const std::string& path);
    void add(int port, const qzttools::PassRecord& record);

private:
    std::FILE* m_file = nullptr;
};

// What the state file keeps per controller, by port.
struct ControllerState {
    std::deque<qzttools::PassRecord> records;
    uint32_t nextSequence = 0;
};
using SimState = std::map<int, ControllerState>;

// False when the file exists but cannot be read as a state file.  A missing
// file gives an empty state.
bool loadState(const std::string& path, SimState& out, std::string& error);
// Written to a temporary file and renamed over `path`, so a reader never sees
// half a state.
bool saveState(const std::string& path, const SimState& state);

struct PassOptions {
    long passes = -1;    // records pre-loaded per controller; -1: the three sample records
    double rate = 0;     // new records per second per controller
    long capacity = -1;  // queue capacity; -1: the controller's default (65535)
    std::string journal;
    std::string state;
    bool caAcRecords = false;  // --ca-ac-records
    bool any() const {
        return passes >= 0 || rate > 0 || capacity >= 0 || !journal.empty() || !state.empty() ||
               caAcRecords;
    }
};

// Reads one of --passes, --pass-rate, --capacity, --journal, --state,
// --ca-ac-records (no argument); false
// when `opt` is none of them.  `value` yields the option's argument;
// `fail` reports a bad one (and does not return).
bool parsePassOption(const std::string& opt, const std::function<std::string()>& value,
                     const std::function<void(const std::string&)>& fail, PassOptions& out);

// The pass traffic of all controllers of one simulator.
class PassTraffic {
public:
    // `controllers`: port and controller, in command-line order.
    bool start(const PassOptions& options, uint32_t seed,
               std::vector<std::pair<int, Controller*>> controllers, std::string& error);
    // Creates the passes due by now; returns the milliseconds until the next
    // one (at most 100).
    int tick();
    // Saves the state file when a queue changed since the last save.
    void saveIfChanged();

private:
    void create(size_t index);

    PassOptions m_options;
    uint32_t m_seed = 1;
    std::vector<std::pair<int, Controller*>> m_controllers;
    std::vector<uint32_t> m_nextSequence;
    std::vector<uint64_t> m_savedChanges;
    Journal m_journal;
    std::chrono::steady_clock::time_point m_start;
    uint64_t m_created = 0;  // passes created by the rate, per controller
};

}  // namespace qztsim

#endif  // QZT_TOOLS_QZTSIM_PASSES_H
