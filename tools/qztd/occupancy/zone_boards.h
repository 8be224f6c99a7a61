// One LED board as the occupancy part drives it: a thread of its own that
// keeps the board showing a zone's free spaces (or the zone's full text at 0)
// and greets the passes of its lane.  Every command goes through `run`, the
// gateway's board object, so it never overlaps another command to the board.
//
// Timing: a new count is sent at most once a second, the count again once a
// minute, and a board that did not answer is tried again every few seconds
// (kRetry), so it shows the current count soon after it answers again.
#ifndef QZT_TOOLS_QZTD_OCCUPANCY_ZONE_BOARDS_H
#define QZT_TOOLS_QZTD_OCCUPANCY_ZONE_BOARDS_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "commands.h"
#include "log.h"

namespace qztocc {

class BoardDriver {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr auto kMinGap = std::chrono::seconds(1);
    static constexpr auto kRefresh = std::chrono::seconds(60);
    static constexpr auto kRetry = std::chrono::seconds(3);

    using Runner = std::function<qztgw::Outcome(const std::string& board,
                                                const qztgw::DeviceCommand& command)>;
    // The free spaces of a zone now, read from the store; false when unknown.
    using FreeReader = std::function<bool(const std::string& zone, int64_t& free)>;

    BoardDriver(std::string board, Runner run, FreeReader freeNow, qztd::Logger& log);
    ~BoardDriver();  // stops the thread
    BoardDriver(const BoardDriver&) = delete;
    BoardDriver& operator=(const BoardDriver&) = delete;

    // What the board should show: `free` spaces, `fullText` when free is 0.
    void show(int64_t free, const std::string& fullText);
    // A pass of the board's lane: welcome (entry) or goodbye (exit) with the
    // zone's free spaces after it.  Only the latest greeting waits.
    void greet(bool entry, const std::string& zone);

    // The free-space payload (four BCD digits as hex text) for a count.
    static std::string freeLotText(int64_t free);

private:
    struct Target {
        int64_t free = -1;
        std::string fullText;
        bool operator==(const Target& o) const { return free == o.free && fullText == o.fullText; }
    };
    void loop();
    bool sendCount(const Target& target);
    bool sendGreeting(bool entry, const std::string& zone);
    void answered(bool ok);

    std::string m_board;
    Runner m_run;
    FreeReader m_freeNow;
    qztd::Logger& m_log;

    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopping = false;
    bool m_hasTarget = false;
    Target m_target;
    bool m_greetingWaits = false;
    bool m_greetEntry = true;
    std::string m_greetZone;

    // The loop's own state.
    Target m_shown;  // what the board acknowledged last
    bool m_failing = false;
    Clock::time_point m_lastSend{};
    std::thread m_thread;
};

}  // namespace qztocc

#endif  // QZT_TOOLS_QZTD_OCCUPANCY_ZONE_BOARDS_H
