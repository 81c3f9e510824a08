/*
 * Builds the static lookup indexes once, from the whitelist and the configured apps, and then
 * answers which apps or whitelist entries an address or a DNS answer ties to. Every whitelist rule
 * carries holder 0. Each app's rules carry its position in `apps`, and that same position indexes
 * `slots_`.
 */
#include "dns/routing_targets.hpp"

#include <algorithm>

#include "dns/routing_state.hpp"

namespace tarnwick::dns {

RoutingTargets::RoutingTargets(const std::vector<std::string>& whitelist_domains,
                               const std::set<IpAddress>& whitelist_ips,
                               const std::set<config::IpCidr>& whitelist_cidrs, std::span<const AppRoutingState> apps) {
    for (const auto& domain : whitelist_domains) {
        whitelist_domains_.add(domain, 0);
    }
    for (const auto& network : whitelist_cidrs) {
        whitelist_networks_.add(network, 0);
    }
    for (const auto& address : whitelist_ips) {
        whitelist_ips_.add(address, 0);
    }
    slots_.reserve(apps.size());
    // Ids rise with the loop, so add_holder only has to compare against the last holder to keep
    // each list free of repeats.
    for (std::uint32_t id = 0; id < apps.size(); ++id) {
        const auto& app = apps[id];
        for (const auto& domain : app.domains) {
            app_domains_.add(domain, id);
        }
        for (const auto& address : app.ipv4) {
            app_ipv4_.add(address, id);
        }
        for (const auto& address : app.ipv6) {
            app_ipv6_.add(address, id);
        }
        for (const auto& network : app.cidrs) {
            app_networks_.add(network, id);
        }
        slots_.push_back(app.slot);
    }
}

bool RoutingTargets::whitelisted_statically(const IpAddress& address) const {
    bool listed = false;
    whitelist_ips_.for_each_holder(address, [&](std::uint32_t) { listed = true; });
    // The network index is probed only when no static address matched.
    return listed || whitelist_networks_.contains(address);
}

AppIds RoutingTargets::apps_for(const DnsResolution& resolution) const {
    AppIds selected;
    const auto select = [&](std::uint32_t id) { selected.push_back(id); };
    app_domains_.for_each_match(resolution.domain, select);
    for (const auto& address : resolution.ipv4) {
        app_ipv4_.for_each_holder(address, select);
        app_networks_.for_each_containing(address, select);
    }
    for (const auto& address : resolution.ipv6) {
        app_ipv6_.for_each_holder(address, select);
        app_networks_.for_each_containing(address, select);
    }
    // Sorting and then erasing adjacent repeats turns {3, 1, 3} into {1, 3}.
    std::sort(selected.begin(), selected.end());
    selected.erase(std::unique(selected.begin(), selected.end()), selected.end());
    return selected;
}

}  // namespace tarnwick::dns
