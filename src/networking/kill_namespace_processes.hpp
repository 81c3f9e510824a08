#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <sys/types.h>

#include "async/task_types.hpp"

namespace tarnwick::networking {

struct NamespaceKillOutcome {
    std::size_t killed = 0;     // processes found running in the namespace and sent SIGKILL
    std::size_t remaining = 0;  // of those, the ones still running when the limit passed
};

// Sends SIGKILL to every process in the network namespace persisted at `netns_file`: to its whole
// process group when every member of the group is in there, else to the process alone. Then waits
// until they have ended, at most `limit` in all, and looks again for any started meanwhile. The
// caller and its own process group are never signalled, nor a process whose namespace cannot be
// read. Processes already on their way out (process_dying: killed by someone else, who waited for
// them as long as it would) and the members of `ended_group` (a group the caller has just killed)
// are sent SIGKILL once more but neither waited for nor counted. Fails with the system's error
// when the file or /proc cannot be read.
Task<NamespaceKillOutcome> kill_namespace_processes(const std::filesystem::path& netns_file,
                                                    std::chrono::steady_clock::duration limit,
                                                    std::optional<pid_t> ended_group = std::nullopt);

}  // namespace tarnwick::networking
