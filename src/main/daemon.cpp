#include "main/daemon.hpp"

#include <boost/asio/this_coro.hpp>
#include <optional>

#include "async/descriptor_budget.hpp"
#include "async/open_files_limit.hpp"
#include "async/run_blocking.hpp"
#include "common/log.hpp"
#include "main/cli.hpp"
#include "main/interrupt_signal.hpp"
#include "main/main_wait.hpp"
#include "main/shutdown.hpp"
#include "main/startup.hpp"

namespace tarnwick::daemon {

Task<void> run_daemon(std::span<const char* const> argv, Executor blocking_pool) {
    const auto args = cli::parse_cli_args(argv);
    if (!args) {
        co_return;
    }
    log::install(
        {.threshold = log::threshold_for_verbosity(args->verbosity), .colour = log::colour_wanted_for_stderr()});
    TW_DEBUG(log::target::core, "verbosity level set to {}", args->verbosity);

    const Executor executor = co_await boost::asio::this_coro::executor;
    // In an optional because a coroutine's result has to be default-constructible.
    auto loaded = *co_await run_blocking(
        blocking_pool, [&] { return std::optional<LoadedConfig>(load_configuration(args->config_path)); });
    // Before any other task runs, so every share is taken from the limit the process keeps; after
    // the configuration, which has its own records when it fails.
    const auto budget = DescriptorBudget::for_limit(raise_open_files_limit());
    TW_DEBUG(log::target::core, "descriptor budget: {} for dns queries, {} api connections of {} open files",
             budget.dns_queries, budget.api_connections, budget.open_files_limit);
    auto host = co_await set_up_host_networks(loaded, blocking_pool);
    auto dns = co_await start_dns_side(loaded, host, budget, blocking_pool);
    auto tasks = spawn_daemon_tasks(executor, blocking_pool, loaded, host, dns, budget);

    // Installed only now: an interrupt during start-up still ends the process at once.
    InterruptSignal interrupt(executor);
    co_await wait_for_shutdown_trigger(interrupt, tasks.main_wait);
    co_await shut_down(tasks, host, dns);
}

}  // namespace tarnwick::daemon
