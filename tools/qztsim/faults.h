// Fault injection of the simulator: what happens to an answer on its way out.
#ifndef QZT_TOOLS_QZTSIM_FAULTS_H
#define QZT_TOOLS_QZTSIM_FAULTS_H

#include <cstdint>
#include <random>
#include <set>
#include <string>

namespace qztsim {

struct FaultOptions {
    double drop = 0;         // share of answers not sent
    double dropRequest = 0;  // share of frames lost on their way in: not acted on, not answered
    double split = 0;        // share sent as two datagrams splitGapMs apart
    int splitGapMs = 5;
    double glue = 0;             // share sent twice in one datagram
    double badKind = 0;          // share of controller answers sent with the kind 0x06
    double foreign = 0;          // share sent from the foreign address
    int delayMs = 0;             // every answer concerned waits this long
    std::set<uint8_t> commands;  // empty: every command; else only these codes
    long limit = -1;             // at most this many answers get a fault (-1: no limit)
};

// What to do with one answer.
struct FaultPlan {
    bool drop = false;
    bool split = false;
    bool glue = false;
    bool badKind = false;
    bool foreign = false;
    int delayMs = 0;
    bool any() const { return drop || split || glue || badKind || foreign || delayMs > 0; }
    std::string describe() const;
};

class FaultInjector {
public:
    FaultInjector(const FaultOptions& options, uint32_t seed);

    // Draws the faults for the answer to `command`.  `isController` is false
    // for LED boards, whose answers carry no kind byte.
    FaultPlan plan(uint8_t command, bool isController);
    // Whether the frame carrying `command` is lost before the device sees it
    // (--drop-request); counts against the fault limit like an answer's fault.
    bool loseRequest(uint8_t command);

    const FaultOptions& options() const { return m_options; }

private:
    bool draw(double share);
    bool concerns(uint8_t command) const;

    FaultOptions m_options;
    std::mt19937 m_random;
    long m_injected = 0;
};

}  // namespace qztsim

#endif  // QZT_TOOLS_QZTSIM_FAULTS_H
