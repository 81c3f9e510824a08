// Start-up's last steps: the shutdown channel and the long-running tasks.
#include <utility>

#include "api/service.hpp"
#include "main/startup.hpp"
#include "process/restart_backoff.hpp"
#include "process/supervisor.hpp"

namespace tarnwick::daemon {
namespace {

// Each supervisor task paired with the handle map the API server needs; tasks follow started_apps
// order, and handles are keyed by app name.
struct Supervisors {
    std::vector<JoinHandle> tasks;
    AppHandleMap handles;
};

Supervisors spawn_supervisors(const Executor& executor, const ShutdownSender& shutdown, const LoadedConfig& loaded,
                              const HostNetworks& host) {
    Supervisors supervisors;
    // One backoff, built from the configured seconds, is passed to every supervisor.
    const process::RestartBackoff backoff(loaded.config.restart_backoff_secs);
    // Index i pairs each started app with its network, which relies on both vectors having been
    // filled together.
    for (std::size_t i = 0; i < host.started_apps.size(); ++i) {
        const auto& app = host.started_apps[i];
        // Each supervisor gets a receiver of its own, subscribed before its task is spawned.
        auto receiver = shutdown.subscribe();
        // The handle goes into the map the API uses; the command side goes only to the supervisor.
        auto [handle, commands] = process::AppProcessHandle::create(executor, app.clone());
        // With two apps of one name, the later handle replaces the earlier one in the map, while
        // both supervisors are still spawned.
        supervisors.handles.insert_or_assign(app.name, handle);
        supervisors.tasks.push_back(process::spawn_supervisor(executor, app.name, host.networks[i].namespace_name(),
                                                              handle.config(), backoff, std::move(receiver),
                                                              std::move(commands)));
    }
    return supervisors;
}

JoinHandle spawn_api_server(const Executor& executor, const Executor& blocking_pool, const ShutdownSender& shutdown,
                            const LoadedConfig& loaded, const dns::DnsService& dns, const AppHandleMap& handles,
                            std::size_t max_connections) {
    // The API gets the canonical config path and a clone of the configuration of its own, and it
    // is created before its receiver is subscribed.
    auto service = api::ApiService::create(executor, blocking_pool, loaded.config.api.bind, loaded.config_path,
                                           loaded.config.clone(), dns, handles, shutdown, loaded.store);
    auto receiver = shutdown.subscribe();
    return api::spawn_api_service(executor, std::move(service), std::move(receiver), max_connections);
}

}  // namespace

DaemonTasks spawn_daemon_tasks(const Executor& executor, const Executor& blocking_pool, const LoadedConfig& loaded,
                               const HostNetworks& host, const dns::DnsService& dns, const DescriptorBudget& budget) {
    auto shutdown = make_shutdown_channel(executor);
    // The order is DNS, supervisors, then API. The supervisors must come before the API because
    // the API is given their handle map.
    auto dns_receiver = shutdown.subscribe();
    // The task logs its own failure ("dns service failed: {}").
    auto dns_task = spawn_task(executor, "dns server", dns::dns_server_task(dns, std::move(dns_receiver)));
    auto supervisors = spawn_supervisors(executor, shutdown, loaded, host);
    auto api_task =
        spawn_api_server(executor, blocking_pool, shutdown, loaded, dns, supervisors.handles, budget.api_connections);
    // The main wait's receiver is on the same channel the tasks listen on, so one send, from
    // shut_down or elsewhere, reaches all of them.
    auto main_wait = shutdown.subscribe();
    return DaemonTasks{std::move(shutdown),
                       std::move(dns_task),
                       std::move(supervisors.tasks),
                       std::move(api_task),
                       std::move(supervisors.handles),
                       std::move(main_wait)};
}

}  // namespace tarnwick::daemon
