/*
 * Hands one device command from a waiting caller to a worker through a small state machine under
 * one mutex. The worker moves it from Queued to Running to Done, while the caller polls and may
 * move it from Queued to Withdrawn. Both sides leave Queued only under the lock, so a command is
 * either run or withdrawn, never both.
 */
#include "queued_command.h"

namespace qztgw {

namespace {
// How often the caller looks at the future while it waits: the collector
// settles a dropped command only through it.
constexpr auto kPollStep = std::chrono::milliseconds(50);
}  // namespace

std::string QueuedCommand::runOnWorker(IVok& device) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_state != State::Queued) {
            return "";
        }
        m_state = State::Running;
        m_started = Clock::now();
    }
    m_changed.notify_all();
    // The job runs without the lock, so the caller can still wake, see Running and give up at its
    // limit.
    std::string result;
    try {
        result = m_job(device);
    } catch (...) {
        result.clear();  // counts as no valid answer
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_result = result;
        m_state = State::Done;
    }
    m_changed.notify_all();
    return result;
}

RunStatus QueuedCommand::await(std::future<std::string>& queued,
                               std::chrono::milliseconds queueWait,
                               std::chrono::milliseconds runLimit, std::string& result,
                               const std::atomic<bool>& stopping) {
    const Clock::time_point queueDeadline = Clock::now() + queueWait;
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        const Clock::time_point now = Clock::now();
        switch (m_state) {
            case State::Done:
                result = m_result;
                return RunStatus::Ran;
            case State::Withdrawn:
                return RunStatus::Unavailable;
            case State::Queued:
                if (now >= queueDeadline || stopping ||
                    queued.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
                    m_state = State::Withdrawn;
                    return RunStatus::Unavailable;
                }
                break;
            case State::Running:
                // The limit counts from the moment the worker took the command, so time spent in
                // the queue does not shorten it. Stopping is not looked at here: a running command
                // can no longer be withdrawn.
                if (now >= m_started + runLimit) {
                    return RunStatus::Unfinished;
                }
                break;
        }
        m_changed.wait_for(lock, kPollStep);
    }
}

}  // namespace qztgw
