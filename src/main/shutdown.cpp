#include "main/shutdown.hpp"

#include "netfilter/iptables_compat.hpp"

namespace tarnwick::daemon {

Task<void> shut_down(DaemonTasks& tasks, HostNetworks& host) {
    tasks.shutdown.send(ShutdownMessage{});
    for (const auto& supervisor : tasks.supervisors) {
        co_await supervisor.join();
    }
    co_await tasks.dns.join();
    co_await tasks.api.join();
    co_await host.nft.cleanup();
    co_await netfilter::cleanup_iptables_compat(host.nat_entries);
    for (auto network = host.networks.rbegin(); network != host.networks.rend(); ++network) {
        co_await network->teardown();
    }
}

}  // namespace tarnwick::daemon
