#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "async/task_types.hpp"

namespace tarnwick::networking {

// Why a namespace is emptied; it decides the words of the records.
enum class ProcessSweep : std::uint8_t {
    // What a run that ended without clean-up left running there.
    Leftovers,
    // What still runs once the app's own process has gone: processes that left its process group,
    // what an app under "never" left behind, a shell entered with `ip netns exec`.
    Stragglers,
};

// Kills every process in the persisted namespace `namespace_name`, when it exists, and waits for
// them, at most 5 seconds in all (kill_namespace_processes: never the caller or its group; the
// members of `ended_group` are neither waited for nor counted). Never fails but for a cancellation
// of the caller. Records under `target`, each naming `app_name`:
//   info "app={} killed {} leftover process(es) in namespace {}" (Leftovers) or
//        "app={} killed {} process(es) still running in namespace {}" (Stragglers), when any were;
//   warn "app={} {} [leftover ]process(es) in namespace {} did not stop within timeout";
//   warn "app={} cannot end [leftover ]processes in namespace {}: {}" when /proc cannot be read.
Task<void> end_namespace_processes(ProcessSweep sweep, std::string_view target, std::string app_name,
                                   std::string namespace_name, std::optional<pid_t> ended_group = std::nullopt);

}  // namespace tarnwick::networking
