#include "main/shutdown.hpp"

#include "common/log.hpp"
#include "dns/routing_updates.hpp"
#include "netfilter/iptables_compat.hpp"

namespace tarnwick::daemon {

Task<void> shut_down(DaemonTasks& tasks, HostNetworks& host, const dns::DnsService& dns) {
    tasks.shutdown.send(ShutdownMessage{});
    for (const auto& supervisor : tasks.supervisors) {
        co_await supervisor.join();
    }
    co_await tasks.dns.join();
    co_await tasks.api.join();
    {
        // Held while the tables go, so that no write of the DNS side lands in them afterwards. One
        // that outlasts the bound is a netlink batch, which then meets no table and writes nothing,
        // or an nft script under its own time limit.
        const auto writer = co_await dns.routing->close(kStopWriterWait);
        if (!writer) {
            TW_WARN(log::target::core, "dns routing writer still busy after {} s, deleting the nft tables anyway",
                    kStopWriterWait.count());
        }
        co_await host.nft.cleanup();
    }
    co_await netfilter::cleanup_iptables_compat(host.nat_entries);
    for (auto network = host.networks.rbegin(); network != host.networks.rend(); ++network) {
        co_await network->teardown();
    }
}

}  // namespace tarnwick::daemon
