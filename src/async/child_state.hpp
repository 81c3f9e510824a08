#pragma once

// Inside of ChildProcess, shared by the files that start, wait for and read from children.

#include <boost/asio/posix/stream_descriptor.hpp>
#include <optional>
#include <string>
#include <sys/types.h>

#include "async/task_types.hpp"
#include "common/unique_fd.hpp"

namespace tarnwick::detail {

struct ChildState {
    // Takes `pidfd` over; throws when Asio cannot watch it.
    ChildState(const Executor& executor, pid_t child_pid, UniqueFd child_pidfd) : pid(child_pid), pidfd(executor) {
        pidfd.assign(child_pidfd.get());
        static_cast<void>(child_pidfd.release());
    }

    pid_t pid;
    // Readable once the child has ended; also names it for signals.
    boost::asio::posix::stream_descriptor pidfd;
    std::optional<int> status;
    UniqueFd stdin_pipe;
    UniqueFd stdout_pipe;
    UniqueFd stderr_pipe;
    bool keep_stdout = false;
    bool keep_stderr = false;
    bool leads_group = false;
    bool kill_on_drop = false;
};

// Waits for the child's end and reaps it, storing the status.
Task<int> wait_for_exit(ChildState& state);

// Reads `fd` to its end, keeping what it read only when `keep` is set.
Task<std::string> read_pipe(UniqueFd fd, bool keep);

}  // namespace tarnwick::detail
