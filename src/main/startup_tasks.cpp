// Start-up's last steps: the shutdown channel and the long-running tasks.
#include <utility>

#include "main/startup.hpp"
#include "process/restart_backoff.hpp"
#include "process/supervisor.hpp"

namespace tarnwick::daemon {
namespace {

struct Supervisors {
    std::vector<JoinHandle> tasks;
    AppHandleMap handles;
};

Supervisors spawn_supervisors(const Executor& executor, const ShutdownSender& shutdown, const LoadedConfig& loaded,
                              const HostNetworks& host) {
    Supervisors supervisors;
    const process::RestartBackoff backoff(loaded.config.restart_backoff_secs);
    for (std::size_t i = 0; i < host.started_apps.size(); ++i) {
        const auto& app = host.started_apps[i];
        auto receiver = shutdown.subscribe();
        auto [handle, commands] = process::AppProcessHandle::create(executor, app.clone());
        supervisors.handles.insert_or_assign(app.name, handle);
        supervisors.tasks.push_back(process::spawn_supervisor(executor, app.name, host.networks[i].namespace_name(),
                                                              handle.config(), backoff, std::move(receiver),
                                                              std::move(commands)));
    }
    return supervisors;
}

}  // namespace

DaemonTasks spawn_daemon_tasks(const Executor& executor, const LoadedConfig& loaded, const HostNetworks& host) {
    auto shutdown = make_shutdown_channel(executor);
    JoinHandle dns;
    auto supervisors = spawn_supervisors(executor, shutdown, loaded, host);
    JoinHandle api;
    auto main_wait = shutdown.subscribe();
    return DaemonTasks{std::move(shutdown), std::move(dns), std::move(supervisors.tasks), std::move(api),
                       std::move(supervisors.handles), std::move(main_wait)};
}

}  // namespace tarnwick::daemon
