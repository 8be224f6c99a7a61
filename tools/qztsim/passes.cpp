/*
 * Turns a seed and running sequence numbers into card pass records and feeds them to the simulated
 * controllers. PassTraffic::start comes first: it restores or pre-loads each queue and starts the
 * clock. Later tick calls create whatever the rate has made due, and saveIfChanged writes the
 * state file, which tick does not do itself. New records go through one function that adds to the
 * controller, advances its sequence number and journals the record. The controllers are borrowed
 * pointers, so they must outlive the PassTraffic object.
 */
#include "passes.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace qztsim {

using qzttools::PassRecord;

namespace {

// Scrambles 64 bits by steps that can each be undone, so different inputs give different results.
// Unsigned wraparound is part of the arithmetic. Changing a constant changes the generated records
// for every seed.
uint64_t mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

}  // namespace

qzttools::PassRecord generatedPass(uint32_t seed, int controller, uint32_t sequence, bool caAc) {
    uint64_t h = mix(mix(mix(seed) ^ static_cast<uint64_t>(controller)) ^ sequence);
    qzttools::PassRecord r;
    // Keeps the number within six digits: sequence 123457 gives the card bytes tag, 12, 34, 57,
    // and with the CA AC prefix CA, AC, 34, 57.
    uint32_t s = sequence % 1000000;
    // Card: a tag byte 0x10..0x8F, then the sequence number as six BCD digits.
    uint32_t tag = 0x10 + static_cast<uint32_t>(h % 0x80);
    r.card = tag << 24 | static_cast<uint32_t>(qzttools::toBcd(static_cast<int>(s / 10000))) << 16 |
             static_cast<uint32_t>(qzttools::toBcd(static_cast<int>(s / 100 % 100))) << 8 |
             qzttools::toBcd(static_cast<int>(s % 100));
    if (caAc && sequence % 2 == 1) {
        r.card = 0xCAACu << 16 | (r.card & 0xFFFF);
    }
    r.event = sequence % 3 == 2 ? 0x02 : 0x01;
    int64_t base = qzttools::civilToSeconds(qzttools::CivilTime{2026, 1, 1, 6, 0, 0});
    // The added 0 to 31 seconds stay below the step of 37, so times rise strictly with the
    // sequence, by at least 6 seconds per record.
    r.time = qzttools::civilFromSeconds(base + static_cast<int64_t>(sequence) * 37 +
                                        static_cast<int64_t>(h >> 40 & 0x1F));
    // Lanes run from 1 to 99 and then repeat: index 98 gets lane 99, index 99 lane 1 again.
    r.lane = static_cast<uint8_t>(controller % 99 + 1);
    r.feeHundredths = r.event == 0x02 ? static_cast<uint32_t>((h >> 8) % 5000) : 0;
    r.cardType = static_cast<uint8_t>(1 + (h >> 20) % 3);
    return r;
}

Journal::~Journal() {
    if (m_file != nullptr) {
        std::fclose(m_file);
    }
}

// Append mode keeps the lines of earlier runs.
bool Journal::open(const std::string& path) {
    m_file = std::fopen(path.c_str(), "a");
    return m_file != nullptr;
}

// Does nothing while no file is open, so callers need not ask whether a journal was requested.
void Journal::add(int port, const qzttools::PassRecord& record) {
    if (m_file == nullptr) {
        return;
    }
    std::fprintf(m_file, "%d %s\n", port, qzttools::toHex(qzttools::encodeRecord(record)).c_str());
    std::fflush(m_file);
}

bool loadState(const std::string& path, SimState& out, std::string& error) {
    out.clear();
    std::ifstream in(path);
    if (!in) {
        return true;
    }
    std::string line;
    if (!std::getline(in, line) || line != "qztsim-state 1") {
        error = path + ": not a qztsim state file";
        return false;
    }
    // Points into the map; std::map entries stay in place when others are inserted, so the pointer
    // holds while records are read.
    ControllerState* current = nullptr;
    int lineNo = 1;
    while (std::getline(in, line)) {
        ++lineNo;
        std::istringstream words(line);
        std::string first;
        if (!(words >> first)) {
            continue;
        }
        if (first == "controller") {
            int port = 0;
            std::string next;
            uint32_t sequence = 0;
            if (!(words >> port >> next >> sequence) || next != "next") {
                error = path + ":" + std::to_string(lineNo) + ": bad controller line";
                return false;
            }
            // A port that appears twice continues its entry: records are appended and the later
            // sequence number wins.
            current = &out[port];
            current->nextSequence = sequence;
            continue;
        }
        qzttools::Bytes bytes;
        qzttools::PassRecord r;
        // A record line before the first controller line is an error, and this test keeps the null
        // pointer from being used below.
        if (current == nullptr || !qzttools::fromHex(first, bytes) ||
            !qzttools::decodeRecord(bytes, r)) {
            error = path + ":" + std::to_string(lineNo) + ": bad record line";
            return false;
        }
        current->records.push_back(r);
    }
    return true;
}

bool saveState(const std::string& path, const SimState& state) {
    const std::string temp = path + ".tmp";
    std::FILE* f = std::fopen(temp.c_str(), "w");
    if (f == nullptr) {
        return false;
    }
    std::fprintf(f, "qztsim-state 1\n");
    for (const auto& [port, c] : state) {
        std::fprintf(f, "controller %d next %u\n", port, c.nextSequence);
        for (const auto& r : c.records) {
            std::fprintf(f, "%s\n", qzttools::toHex(qzttools::encodeRecord(r)).c_str());
        }
    }
    bool ok = std::fflush(f) == 0;
    // fclose stands on the left so that it runs even after a failed flush. If either fails, the
    // rename is skipped and the previous state file stays.
    ok = std::fclose(f) == 0 && ok;
    return ok && std::rename(temp.c_str(), path.c_str()) == 0;
}

bool parsePassOption(const std::string& opt, const std::function<std::string()>& value,
                     const std::function<void(const std::string&)>& fail, PassOptions& out) {
    auto number = [&](long lo, long hi) {
        std::string text = value();
        char* end = nullptr;
        errno = 0;
        long v = std::strtol(text.c_str(), &end, 10);
        // The empty text needs its own test, because strtol stops at its terminator just as it
        // does after a complete number.
        if (text.empty() || *end != '\0' || errno != 0 || v < lo || v > hi) {
            fail("bad value for " + opt + ": " + text);
        }
        return v;
    };
    if (opt == "--passes") {
        out.passes = number(0, 65535);
    } else if (opt == "--capacity") {
        out.capacity = number(1, 65535);
    } else if (opt == "--pass-rate") {
        std::string text = value();
        char* end = nullptr;
        double v = std::strtod(text.c_str(), &end);
        // Written as a negated range so that NaN, which strtod accepts, is refused too.
        if (text.empty() || *end != '\0' || !(v >= 0 && v <= 10000)) {
            fail("bad value for --pass-rate (0 to 10000 per second): " + text);
        }
        out.rate = v;
    } else if (opt == "--journal") {
        out.journal = value();
    } else if (opt == "--state") {
        out.state = value();
    } else if (opt == "--ca-ac-records") {
        out.caAcRecords = true;
    } else {
        return false;
    }
    return true;
}

bool PassTraffic::start(const PassOptions& options, uint32_t seed,
                        std::vector<std::pair<int, Controller*>> controllers, std::string& error) {
    m_options = options;
    m_seed = seed;
    m_controllers = std::move(controllers);
    m_nextSequence.assign(m_controllers.size(), 0);
    m_savedChanges.assign(m_controllers.size(), 0);
    // Opened before the queues are filled, because pre-loaded and sample records are journaled as
    // well; restored ones are not written again.
    if (!m_options.journal.empty() && !m_journal.open(m_options.journal)) {
        error = "cannot open the journal " + m_options.journal;
        return false;
    }
    SimState state;
    if (!m_options.state.empty() && !loadState(m_options.state, state, error)) {
        return false;
    }
    for (size_t i = 0; i < m_controllers.size(); ++i) {
        auto [port, c] = m_controllers[i];
        if (m_options.capacity > 0) {
            c->setCapacity(static_cast<size_t>(m_options.capacity));
        }
        auto saved = state.find(port);
        if (saved != state.end()) {
            // Restored: the queue as it was, and no new pre-loaded records.
            c->setRecords(saved->second.records);
            // Numbering goes on where it stopped, so a restart does not generate the same records
            // again.
            m_nextSequence[i] = saved->second.nextSequence;
            continue;
        }
        // Zero passes empties the queue, while -1 keeps the records the controller already holds
        // and journals those.
        if (m_options.passes >= 0) {
            c->setRecords({});
            for (long k = 0; k < m_options.passes; ++k) {
                create(i);
            }
        } else {
            for (const auto& r : c->records()) {
                m_journal.add(port, r);
            }
        }
    }
    // Taken after pre-loading, so the time that needs does not count towards the rate.
    m_start = std::chrono::steady_clock::now();
    saveIfChanged();
    return true;
}

void PassTraffic::create(size_t index) {
    auto [port, c] = m_controllers[index];
    // Generation uses the index and not the port, so moving a controller to another port leaves
    // its records the same.
    PassRecord r = generatedPass(m_seed, static_cast<int>(index), m_nextSequence[index],
                                 m_options.caAcRecords);
    // A refusal leaves the sequence number unused; the next attempt builds the same record, and
    // the accepted sequence has no gaps.
    if (c->addRecord(r) == Controller::AddResult::RefusedFull) {
        return;  // a full controller without overwriting: the pass is not recorded
    }
    ++m_nextSequence[index];
    m_journal.add(port, r);
}

int PassTraffic::tick() {
    if (m_options.rate <= 0) {
        return 100;
    }
    double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
    // Counts from the start, not from the last call, so fractions are not lost and a late call
    // catches up. At rate 16 after 1.03125 s, 16.5 gives 16 due; the 17th is due at 1.0625 s, so
    // the result is 31.25 ms rounded up to 32.
    auto due = static_cast<uint64_t>(elapsed * m_options.rate);
    // Advances even when controllers refuse the record, so refused passes are not made up later.
    for (; m_created < due; ++m_created) {
        for (size_t i = 0; i < m_controllers.size(); ++i) {
            create(i);
        }
    }
    double next = static_cast<double>(m_created + 1) / m_options.rate - elapsed;
    return static_cast<int>(std::clamp(std::ceil(next * 1000), 0.0, 100.0));
}

void PassTraffic::saveIfChanged() {
    if (m_options.state.empty()) {
        return;
    }
    bool changed = false;
    for (size_t i = 0; i < m_controllers.size(); ++i) {
        changed = changed || m_controllers[i].second->recordChanges() != m_savedChanges[i];
    }
    if (!changed) {
        return;
    }
    SimState state;
    // One changed controller is enough to write them all, since saving replaces the whole file.
    for (size_t i = 0; i < m_controllers.size(); ++i) {
        auto [port, c] = m_controllers[i];
        state[port] = ControllerState{c->records(), m_nextSequence[i]};
        m_savedChanges[i] = c->recordChanges();
    }
    saveState(m_options.state, state);
}

}  // namespace qztsim
