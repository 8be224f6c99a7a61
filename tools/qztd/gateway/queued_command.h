// A command waiting for a controller's worker, shared by the caller and the
// worker.  The worker's copy owns the command and its result, so nothing it
// touches lives in the caller's frame; the caller may withdraw it while it is
// queued, and then it never runs.
//
// Thread-safety: runOnWorker() on the worker, await() on the caller, at the
// same time.
#ifndef QZT_TOOLS_QZTD_GATEWAY_QUEUED_COMMAND_H
#define QZT_TOOLS_QZTD_GATEWAY_QUEUED_COMMAND_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>

#include "host.h"

namespace qztgw {

class QueuedCommand {
public:
    explicit QueuedCommand(DeviceJob job) : m_job(std::move(job)) {}

    // The worker's side: runs the command unless it was withdrawn ("" then).
    std::string runOnWorker(IVok& device);

    // The caller's side.  Waits up to `queueWait` for the worker to take the
    // command, and withdraws it when it has not (or when `queued` ends without
    // running it: the collector stops; or when `stopping` is set).  A command
    // taken is waited for up to `runLimit` more; past that the outcome is
    // unknown.
    RunStatus await(std::future<std::string>& queued, std::chrono::milliseconds queueWait,
                    std::chrono::milliseconds runLimit, std::string& result,
                    const std::atomic<bool>& stopping);

private:
    enum class State { Queued, Running, Done, Withdrawn };
    using Clock = std::chrono::steady_clock;

    std::mutex m_mutex;
    std::condition_variable m_changed;
    State m_state = State::Queued;
    Clock::time_point m_started{};
    std::string m_result;
    DeviceJob m_job;
};

}  // namespace qztgw

#endif  // QZT_TOOLS_QZTD_GATEWAY_QUEUED_COMMAND_H
