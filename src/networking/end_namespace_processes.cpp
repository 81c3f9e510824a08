/*
 * Empties one persisted network namespace of its processes through kill_namespace_processes and
 * turns the outcome into records, with wording chosen by the sweep. Only cancellation escapes; any
 * other failure becomes a warning and the call returns.
 */
#include "networking/end_namespace_processes.hpp"

#include <chrono>
#include <exception>
#include <filesystem>
#include <system_error>

#include "async/async_error.hpp"
#include "common/client_text.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "networking/kill_namespace_processes.hpp"
#include "networking/netns.hpp"

namespace tarnwick::networking {

namespace {

// As long as a supervisor gives its own child to end after a kill.
constexpr auto kKillLimit = std::chrono::seconds(5);

}  // namespace

Task<void> end_namespace_processes(ProcessSweep sweep, std::string_view target, std::string app_name,
                                   std::string namespace_name, std::optional<pid_t> ended_group) {
    const auto path = named_namespace_path(namespace_name);
    std::error_code missing;
    // A namespace file that is gone, or whose existence cannot be checked, means there is nothing
    // to end. The error code keeps exists from throwing.
    if (!std::filesystem::exists(path, missing)) {
        co_return;
    }
    const bool leftovers = sweep == ProcessSweep::Leftovers;
    const auto app = log::client_text(app_name);
    NamespaceKillOutcome outcome;
    try {
        outcome = co_await kill_namespace_processes(path, kKillLimit, ended_group);
    } catch (...) {
        // Cancellation is rethrown so the caller's cancellation still stops it; everything else is
        // only warned about.
        if (is_cancellation(std::current_exception())) {
            throw;
        }
        TW_WARN(target, "app={} cannot end {}processes in namespace {}: {}", app, leftovers ? "leftover " : "",
                namespace_name, to_error(std::current_exception()).inline_text());
        co_return;
    }
    if (outcome.killed > 0) {
        if (leftovers) {
            TW_INFO(target, "app={} killed {} leftover process(es) in namespace {}", app, outcome.killed,
                    namespace_name);
        } else {
            TW_INFO(target, "app={} killed {} process(es) still running in namespace {}", app, outcome.killed,
                    namespace_name);
        }
    }
    // Remaining processes are among those counted as killed, so both records can follow one sweep.
    if (outcome.remaining > 0) {
        TW_WARN(target, "app={} {} {}process(es) in namespace {} did not stop within timeout", app, outcome.remaining,
                leftovers ? "leftover " : "", namespace_name);
    }
}

}  // namespace tarnwick::networking
