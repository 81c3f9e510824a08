// Start-up on the host: the namespaces and their way to the internet.
#include <exception>
#include <utility>

#include "async/async_error.hpp"
#include "common/client_text.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "common/socket_address.hpp"
#include "main/leftover_slots.hpp"
#include "main/startup.hpp"

namespace tarnwick::daemon {
namespace {

constexpr auto kTarget = log::target::core;

// One app after the other; an app whose set-up fails has removed its own objects and is left out.
Task<void> set_up_namespaces(HostNetworks& host, const std::vector<config::NamespaceConfig>& apps) {
    // Apps are tried in configuration order. A failed app is left out entirely, so started_apps,
    // networks and later nat_entries stay index-aligned without gaps.
    for (const auto& app : apps) {
        networking::NamespaceNetwork network(app, host.host_netlink);
        try {
            co_await network.setup();
        } catch (...) {
            TW_ERROR(kTarget, "app={} network setup failed: {}", log::client_text(app.name),
                     log::client_chain(to_error(std::current_exception())));
            continue;
        }
        // Both pushes happen only after setup succeeded, and together, which keeps the two vectors
        // the same length.
        host.started_apps.push_back(app.clone());
        host.networks.push_back(std::move(network));
    }
}

// One entry per network, in the same order, built from its host-side veth and the namespace's IPv6
// and IPv4 addresses.
std::vector<netfilter::NamespaceNatEntry> nat_entries_of(const std::vector<networking::NamespaceNetwork>& networks) {
    std::vector<netfilter::NamespaceNatEntry> entries;
    entries.reserve(networks.size());
    for (const auto& network : networks) {
        entries.push_back({network.host_veth(), network.ns_ipv6(), network.ns_ipv4()});
    }
    return entries;
}

}  // namespace

Task<HostNetworks> set_up_host_networks(const LoadedConfig& loaded, Executor blocking_pool) {
    const Executor executor = co_await boost::asio::this_coro::executor;
    // The other fields start empty and are filled by the steps below, in order.
    HostNetworks host{networking::NetlinkHandle::open(executor), {}, {}, {}, {}};
    TW_DEBUG(kTarget, "host netlink connection established");

    // Runs before any namespace is set up, and only for slots no hydrated app holds, so this run's
    // own slots are left to their own set-up.
    co_await clear_leftover_slots(host.host_netlink, loaded.hydrated_apps);
    co_await set_up_namespaces(host, loaded.hydrated_apps);
    // Any non-empty set of started apps lets start-up go on; only a run in which every app failed
    // stops here.
    if (host.networks.empty()) {
        throw Error("no app namespace was started");
    }

    host.nat_entries = nat_entries_of(host.networks);
    // Only the port of the DNS bind address is needed by the internet-access rules.
    const auto dns_port = SocketAddress::from_str(loaded.config.dns.bind).port;
    TW_DEBUG(kTarget, "ensuring namespace internet access for {} namespace(s)", host.nat_entries.size());
    // blocking_pool is moved because this function has no later use for it.
    co_await host.nft.ensure_namespace_internet_access(host.nat_entries, loaded.config.gateway, dns_port,
                                                       std::move(blocking_pool));
    co_return host;
}

}  // namespace tarnwick::daemon
