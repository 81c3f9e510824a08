#include "process/terminate_child.hpp"

#include <csignal>
#include <exception>
#include <optional>

#include "async/async_error.hpp"
#include "common/log.hpp"

namespace tarnwick::process {

Task<void> terminate_child(ChildProcess& child) {
    try {
        child.kill(SIGKILL);
    } catch (const Error& error) {
        TW_DEBUG(log::target::process, "cannot send kill signal to child: {}", error.inline_text());
    }
    // What the app started in the background goes with it; a group already empty is no news.
    kill_process_group(child);
    std::optional<int> status;
    try {
        status = co_await child.wait_for(kTerminateTimeout);
    } catch (...) {
        // A failed wait is discarded; only a cancellation of this task itself goes on.
        if (is_cancellation(std::current_exception())) {
            throw;
        }
        co_return;
    }
    if (status) {
        co_return;
    }
    TW_WARN(log::target::process, "child process did not stop within timeout");
}

bool kill_process_group(const ChildProcess& child) {
    try {
        return child.kill_group(SIGKILL);
    } catch (const Error& error) {
        TW_DEBUG(log::target::process, "cannot send kill signal to the child's process group: {}", error.inline_text());
        return false;
    }
}

}  // namespace tarnwick::process
