/*
 * Runs one thread per board that turns the latest wanted count and the latest greeting into board
 * commands. Callers of show() and greet() only store what is wanted under m_mutex and wake loop(),
 * so they don't wait for the board. The loop copies that state, releases the mutex for the
 * command, then takes it again to record the outcome. That outcome, m_failing together with
 * m_shown and m_lastSend, decides when the next count is due.
 */
#include "zone_boards.h"

#include <qztsdk/IVok.h>

#include <algorithm>
#include <cstdio>

#include "layout.h"

namespace qztocc {

BoardDriver::BoardDriver(std::string board, Runner run, FreeReader freeNow, qztd::Logger& log)
    : m_board(std::move(board)), m_run(std::move(run)), m_freeNow(std::move(freeNow)), m_log(log) {
    // Started in the body, once the members that loop() reads are initialised.
    m_thread = std::thread([this] { loop(); });
}

BoardDriver::~BoardDriver() {
    {
        // Set under the mutex so the loop can't miss it between testing m_stopping and starting to
        // wait. The join then lasts until a command under way has returned.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    m_thread.join();
}

void BoardDriver::show(int64_t free, const std::string& fullText) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Target t{free, fullText};
    // An unchanged target doesn't wake the thread; the periodic refresh repeats it anyway.
    if (m_hasTarget && m_target == t) {
        return;
    }
    m_target = t;
    m_hasTarget = true;
    m_wake.notify_all();
}

void BoardDriver::greet(bool entry, const std::string& zone) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_greetingWaits = true;
    m_greetEntry = entry;
    m_greetZone = zone;
    m_wake.notify_all();
}

std::string BoardDriver::freeLotText(int64_t free) {
    char text[16];
    // The clamp keeps the text at four digits: 12 gives "0012", -3 gives "0000" and 12345 gives
    // "9999".
    std::snprintf(text, sizeof text, "%04d", static_cast<int>(std::clamp<int64_t>(free, 0, 9999)));
    return text;
}

void BoardDriver::answered(bool ok) {
    // Called with the mutex held. Only a change of state is logged, so a board that stays silent
    // gives one warning, not one per retry.
    if (ok == !m_failing) {
        return;
    }
    m_failing = !ok;
    m_log.event(
        ok ? "info" : "warning", "board", m_board,
        ok ? "board " + m_board + " answers again" : "board " + m_board + " does not answer");
}

bool BoardDriver::sendCount(const Target& target) {
    auto ok = [&](const std::function<std::string(IVok&)>& command) {
        return m_run(m_board, qztgw::DeviceCommand{command, {}}).ok();
    };
    const std::string lots = freeLotText(target.free);
    if (!ok([lots](IVok& vok) { return vok.led_setFreeLot(lots.c_str()); })) {
        return false;
    }
    if (target.free > 0) {
        return true;  // the free spaces replace whatever the board showed
    }
    // At 0 the full text follows the count. If this second command fails the whole send counts as
    // failed, and both are repeated.
    const std::string text = qzttools::toHex(
        reinterpret_cast<const uint8_t*>(target.fullText.data()), target.fullText.size());
    return ok([text](IVok& vok) { return vok.led_showMessage(text.c_str()); });
}

bool BoardDriver::sendGreeting(bool entry, const std::string& zone) {
    int64_t free = 0;
    if (!m_freeNow(zone, free)) {
        return false;
    }
    const std::string lots = freeLotText(free);
    return m_run(m_board, qztgw::DeviceCommand{[lots, entry](IVok& vok) {
                                                   return entry ? vok.led_welcome(lots.c_str())
                                                                : vok.led_goodbye(lots.c_str());
                                               },
                                               {}})
        .ok();
}

void BoardDriver::loop() {
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stopping) {
        const auto now = Clock::now();
        const auto gap = m_failing ? std::chrono::duration_cast<Clock::duration>(kRetry)
                                   : std::chrono::duration_cast<Clock::duration>(kMinGap);
        // With the last send at 10 s, a changed count is due at 11 s, a retry at 13 s and a plain
        // refresh at 70 s.
        const bool behind = m_failing || !(m_shown == m_target);
        const bool countDue = m_hasTarget && now >= m_lastSend + (behind ? gap : kRefresh);
        if (m_greetingWaits) {
            const bool entry = m_greetEntry;
            const std::string zone = m_greetZone;
            // Cleared before unlocking, so a greeting that arrives during the send is kept for the
            // next round.
            m_greetingWaits = false;
            lock.unlock();
            bool ok = sendGreeting(entry, zone);
            lock.lock();
            answered(ok);
            continue;
        }
        if (countDue) {
            // show() may replace m_target during the send. Recording this copy as shown leaves the
            // newer target still due.
            const Target target = m_target;
            lock.unlock();
            bool ok = sendCount(target);
            lock.lock();
            m_lastSend = Clock::now();
            answered(ok);
            if (ok) {
                m_shown = target;
            } else {
                m_shown = Target{};  // unknown: sent again at the next retry
            }
            // Goes round again instead of waiting: a notify sent while the mutex was free found no
            // waiter, so the state must be read afresh.
            continue;
        }
        // The next moment something may be due.
        Clock::time_point next =
            m_hasTarget ? m_lastSend + (behind ? gap : kRefresh) : now + std::chrono::seconds(1);
        m_wake.wait_until(lock, std::max(next, now + std::chrono::milliseconds(10)));
    }
}

}  // namespace qztocc
