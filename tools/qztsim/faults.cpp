/*
 * Decides, one frame at a time, whether a request is lost and what happens to an answer. Both
 * loseRequest() and plan() first filter by command code and remaining limit in concerns(), then
 * draw, and both add to one shared count, so a lost request uses up the same limit. The injector
 * only decides; its caller has to carry the plan out.
 */
#include "faults.h"

namespace qztsim {

std::string FaultPlan::describe() const {
    std::string text;
    auto add = [&text](const std::string& what) { text += (text.empty() ? "" : ", ") + what; };
    if (drop) {
        add("dropped");
    }
    if (badKind) {
        add("unlisted kind");
    }
    if (glue) {
        add("glued");
    }
    if (split) {
        add("split");
    }
    if (foreign) {
        add("foreign address");
    }
    if (delayMs > 0) {
        add("delayed " + std::to_string(delayMs) + " ms");
    }
    return text;
}

FaultInjector::FaultInjector(const FaultOptions& options, uint32_t seed)
    : m_options(options), m_random(seed) {}

bool FaultInjector::draw(double share) {
    // Shares of 0 and 1 are settled without a draw, so turning a fault fully off or on takes no
    // number from the generator.
    if (share <= 0) {
        return false;
    }
    if (share >= 1) {
        return true;
    }
    return std::uniform_real_distribution<double>(0.0, 1.0)(m_random) < share;
}

bool FaultInjector::concerns(uint8_t command) const {
    if (!m_options.commands.empty() && m_options.commands.count(command) == 0) {
        return false;
    }
    return m_options.limit < 0 || m_injected < m_options.limit;
}

bool FaultInjector::loseRequest(uint8_t command) {
    if (m_options.dropRequest <= 0 || !concerns(command) || !draw(m_options.dropRequest)) {
        return false;
    }
    ++m_injected;
    return true;
}

FaultPlan FaultInjector::plan(uint8_t command, bool isController) {
    FaultPlan p;
    if (!concerns(command)) {
        return p;
    }
    // The shares between 0 and 1 draw from the generator in a fixed order, so
    // one seed and one set of options always give the same faults.
    p.drop = draw(m_options.drop);
    p.badKind = isController && draw(m_options.badKind);
    p.glue = draw(m_options.glue);
    p.split = draw(m_options.split);
    p.foreign = draw(m_options.foreign);
    p.delayMs = m_options.delayMs;
    // A dropped answer has nothing left to split, glue or delay; clearing the rest keeps
    // describe() to the one fault.
    if (p.drop) {
        p = FaultPlan{};
        p.drop = true;
    }
    if (p.any()) {
        ++m_injected;
    }
    return p;
}

}  // namespace qztsim
