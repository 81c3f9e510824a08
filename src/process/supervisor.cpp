#include "process/supervisor.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <fmt/format.h>

#include "async/async_error.hpp"
#include "async/sleep.hpp"
#include "common/client_text.hpp"
#include "common/log.hpp"
#include "networking/end_namespace_processes.hpp"
#include "process/app_start.hpp"
#include "process/terminate_child.hpp"
#include "process/wait_status_text.hpp"

namespace tarnwick::process {
namespace {

namespace asio = boost::asio;
using asio::experimental::make_parallel_group;
using asio::experimental::wait_for_one;

enum class RunningEnd { Shutdown, Restart, CommandsClosed, Exited };

struct RunningResult {
    RunningEnd end = RunningEnd::Exited;
    int status = 0;
};

// Outside the coroutines: g++ 12 miscompiles aggregate temporaries inside them.
RunningResult ended(RunningEnd end, int status = 0) {
    RunningResult result;
    result.end = end;
    result.status = status;
    return result;
}

Task<config::NamespaceConfig> copy_config(const SharedAppConfig& config) {
    auto guard = co_await config->lock();
    config::NamespaceConfig copy = *guard;
    co_return copy;
}

Task<config::RestartPolicy> current_policy(const SharedAppConfig& config) {
    auto guard = co_await config->lock();
    co_return guard->restart;
}

Task<int> wait_for_child(const config::NamespaceConfig& app, ChildProcess& child) {
    return with_context(fmt::format("app={} failed while waiting", app.name), child.wait());
}

// The first of shutdown, a command and the child's end. Every operation that ended counts, also
// one that ended while losing the race: the shutdown message it took means shut down, and a
// command it took waits in `restart_pending` for the next running child.
Task<RunningResult> watch_child(const config::NamespaceConfig& app, ChildProcess& child, ShutdownReceiver& shutdown,
                                CommandReceiver& commands, bool& restart_pending) {
    if (restart_pending) {
        restart_pending = false;
        co_return ended(RunningEnd::Restart);
    }
    const Executor executor = co_await asio::this_coro::executor;
    auto [order, shutdown_failure, command_failure, command, wait_failure, status] =
        co_await make_parallel_group(asio::co_spawn(executor, shutdown_requested(shutdown), asio::deferred),
                                     asio::co_spawn(executor, commands.receive(), asio::deferred),
                                     asio::co_spawn(executor, wait_for_child(app, child), asio::deferred))
            .async_wait(wait_for_one(), asio::deferred);
    const bool command_taken = !command_failure && command.has_value();
    switch (order[0]) {
        case 0:
            if (shutdown_failure) {
                std::rethrow_exception(shutdown_failure);  // this task was cancelled
            }
            co_return ended(RunningEnd::Shutdown);
        case 1:
            if (command_failure) {
                std::rethrow_exception(command_failure);
            }
            if (!shutdown_failure) {
                co_return ended(RunningEnd::Shutdown);
            }
            co_return ended(command ? RunningEnd::Restart : RunningEnd::CommandsClosed);
        default: break;
    }
    if (wait_failure) {
        std::rethrow_exception(wait_failure);
    }
    if (!shutdown_failure) {
        co_return ended(RunningEnd::Shutdown);
    }
    restart_pending = command_taken;
    co_return ended(RunningEnd::Exited, status);
}

// True when the back-off elapsed, false when shutdown came first (or at the same moment).
Task<bool> back_off(RestartBackoff backoff, ShutdownReceiver& shutdown) {
    const Executor executor = co_await asio::this_coro::executor;
    auto [order, shutdown_failure, timer_failure] =
        co_await make_parallel_group(asio::co_spawn(executor, shutdown_requested(shutdown), asio::deferred),
                                     asio::co_spawn(executor, sleep_for(backoff.duration()), asio::deferred))
            .async_wait(wait_for_one(), asio::deferred);
    if (!shutdown_failure) {
        co_return false;
    }
    if (order[0] == 0) {
        std::rethrow_exception(shutdown_failure);  // this task was cancelled
    }
    if (timer_failure) {
        std::rethrow_exception(timer_failure);
    }
    co_return true;
}

void log_exit(const config::NamespaceConfig& app, int status) {
    if (exit_success(status)) {
        TW_WARN(log::target::process, "app={} exited with code=0", log::client_text(app.name));
    } else {
        TW_WARN(log::target::process, "app={} exited with status={}", log::client_text(app.name),
                wait_status_text(status));
    }
}

enum class CycleEnd { Done, BackOff };

// After the app's group was killed: what the app took out of its group (setsid, setpgid) would run
// on beside the next instance, one more copy with every restart, and out of anyone's reach once the
// namespace is gone. The group's own members had their kill with the group, bounded by the wait for
// the app: they are neither waited for again nor counted.
Task<void> end_stragglers(const config::NamespaceConfig& app, const std::string& namespace_name,
                          const ChildProcess& child) {
    co_await networking::end_namespace_processes(networking::ProcessSweep::Stragglers, log::target::process, app.name,
                                                 namespace_name, child.pid());
}

// One started child until it has ended or been killed, with the records of each outcome.
Task<CycleEnd> run_child(const SharedAppConfig& config, const config::NamespaceConfig& app,
                         const std::string& namespace_name, ChildProcess& child, ShutdownReceiver& shutdown,
                         CommandReceiver& commands, bool& restart_pending) {
    const RunningResult result = co_await watch_child(app, child, shutdown, commands, restart_pending);
    switch (result.end) {
        case RunningEnd::Shutdown:
            co_await terminate_child(child);
            co_await end_stragglers(app, namespace_name, child);
            TW_INFO(log::target::process, "app={} stopped by shutdown", log::client_text(app.name));
            co_return CycleEnd::Done;
        case RunningEnd::CommandsClosed:
            co_await terminate_child(child);
            co_await end_stragglers(app, namespace_name, child);
            TW_INFO(log::target::process, "app={} supervisor command channel closed", log::client_text(app.name));
            co_return CycleEnd::Done;
        case RunningEnd::Restart:
            TW_INFO(log::target::process, "app={} restart requested", log::client_text(app.name));
            co_await terminate_child(child);
            co_await end_stragglers(app, namespace_name, child);
            co_return CycleEnd::BackOff;
        case RunningEnd::Exited: break;
    }
    log_exit(app, result.status);
    // The policy as it is now, not as it was when this child started. An app that is not started
    // again keeps what it started (a daemon it handed its work to) until the daemon stops.
    if (co_await current_policy(config) == config::RestartPolicy::Never) {
        TW_INFO(log::target::process, "app={} restart policy is never, supervisor done", log::client_text(app.name));
        co_return CycleEnd::Done;
    }
    // What the app left running in its group would outlive it and pile up with every restart.
    if (kill_process_group(child)) {
        TW_DEBUG(log::target::process, "app={} killed the processes left in its process group",
                 log::client_text(app.name));
    }
    co_await end_stragglers(app, namespace_name, child);
    co_return CycleEnd::BackOff;
}

// After the supervisor itself was cancelled (a join handle's cancel, a task group's forced stop),
// with cancellation already switched off: the child goes as on shutdown.
Task<void> stop_on_cancellation(const config::NamespaceConfig& app, ChildProcess& child) {
    if (child.status()) {
        co_return;  // it had ended already, and its group was seen to
    }
    co_await terminate_child(child);
    TW_INFO(log::target::process, "app={} stopped by cancellation", log::client_text(app.name));
}

}  // namespace

Task<void> supervise_process(std::string namespace_name, SharedAppConfig config, RestartBackoff backoff,
                             ShutdownReceiver shutdown, CommandReceiver commands) {
    const Executor executor = co_await asio::this_coro::executor;
    bool restart_pending = false;
    for (;;) {
        // The lock is held only for the copy, never while the child runs or the back-off waits.
        const config::NamespaceConfig app = co_await copy_config(config);
        ChildProcess child = start_app(executor, app, namespace_name);
        CycleEnd end = CycleEnd::Done;
        std::exception_ptr cancelled;
        try {
            end = co_await run_child(config, app, namespace_name, child, shutdown, commands, restart_pending);
        } catch (...) {
            if (!is_cancellation(std::current_exception())) {
                throw;  // a failed wait: the child is left as it is
            }
            cancelled = std::current_exception();
        }
        if (cancelled) {
            // Here, not in the helper: awaiting anything while cancelled would throw at once. No
            // later cancellation cuts the stop short; the kill's own time-out bounds it.
            co_await asio::this_coro::reset_cancellation_state(
                [](asio::cancellation_type) { return asio::cancellation_type::none; });
            co_await stop_on_cancellation(app, child);
            std::rethrow_exception(cancelled);
        }
        if (end == CycleEnd::Done) {
            co_return;
        }
        if (!co_await back_off(backoff, shutdown)) {
            TW_INFO(log::target::process, "app={} shutdown while waiting for restart", log::client_text(app.name));
            co_return;
        }
        TW_INFO(log::target::process, "app={} restarting", log::client_text(app.name));
    }
}

JoinHandle spawn_supervisor(const Executor& executor, std::string_view app_name, std::string namespace_name,
                            SharedAppConfig config, RestartBackoff backoff, ShutdownReceiver shutdown,
                            CommandReceiver commands) {
    return spawn_task(executor, fmt::format("app={} supervisor", app_name),
                      supervise_process(std::move(namespace_name), std::move(config), backoff, std::move(shutdown),
                                        std::move(commands)));
}

}  // namespace tarnwick::process
