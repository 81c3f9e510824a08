#include "dns/routing_state.hpp"

#include <algorithm>
#include <boost/container/small_vector.hpp>

#include "common/text.hpp"
#include "dns/domain_match.hpp"

namespace tarnwick::dns {
namespace {

std::vector<std::string> normalized_domains(const std::vector<std::string>& configured) {
    std::vector<std::string> domains;
    domains.reserve(configured.size());
    for (const auto& domain : configured) {
        auto normalized = normalize_domain(text::to_lower(domain));
        if (!normalized.empty()) {
            domains.push_back(std::move(normalized));
        }
    }
    return domains;
}

void split_by_family(const std::vector<IpAddress>& addresses, AddressSet& ipv4, AddressSet& ipv6) {
    for (const auto& address : addresses) {
        (address.is_v4() ? ipv4 : ipv6).insert(address);
    }
}

bool any_domain_matches(const std::vector<std::string>& rules, const std::string& name) {
    return std::ranges::any_of(rules, [&](const std::string& rule) { return domain_matches(name, rule); });
}

bool in_any_network(const NetworkSet& networks, const IpAddress& address) {
    return std::ranges::any_of(networks,
                               [&](const config::IpCidr& network) { return network.contains(address); });
}

bool is_selected(const AppRoutingState& app, const DnsResolution& resolution) {
    if (any_domain_matches(app.domains, resolution.domain)) {
        return true;
    }
    const auto tied = [&](const IpAddress& address, const AddressSet& statics) {
        return statics.contains(address) || in_any_network(app.cidrs, address);
    };
    return std::ranges::any_of(resolution.ipv4, [&](const IpAddress& a) { return tied(a, app.ipv4); }) ||
           std::ranges::any_of(resolution.ipv6, [&](const IpAddress& a) { return tied(a, app.ipv6); });
}

// Inserts each address for which `skip(index)` is false; returns those that were new, in order.
template <typename Skip>
std::vector<IpAddress> learn(const std::vector<IpAddress>& addresses, AddressSet& learned, Skip&& skip) {
    std::vector<IpAddress> fresh;
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        if (!skip(i) && learned.insert(addresses[i]).second) {
            fresh.push_back(addresses[i]);
        }
    }
    return fresh;
}

std::vector<IpAddress> merged(const AddressSet& statics, const AddressSet& learned) {
    std::vector<IpAddress> out;
    out.reserve(statics.size() + learned.size());
    std::set_union(statics.begin(), statics.end(), learned.begin(), learned.end(), std::back_inserter(out));
    return out;
}

// Statics and learned addresses merged, networks split by family, ports copied.
netfilter::DestinationLists destination_lists(const AddressSet& ipv4, const AddressSet& resolved_ipv4,
                                              const NetworkSet& networks, const AddressSet& ipv6,
                                              const AddressSet& resolved_ipv6,
                                              const std::vector<config::PortRule>& ports) {
    netfilter::DestinationLists lists;
    lists.ipv4 = merged(ipv4, resolved_ipv4);
    lists.ipv6 = merged(ipv6, resolved_ipv6);
    for (const auto& network : networks) {
        (network.addr.is_v4() ? lists.ipv4_nets : lists.ipv6_nets).push_back(network);
    }
    lists.ports = ports;
    return lists;
}

}  // namespace

RoutingState::RoutingState(std::span<const config::NamespaceConfig> apps,
                           const config::RuleListConfig& whitelist)
    : whitelist_domains_(normalized_domains(whitelist.domains)),
      whitelist_cidrs_(whitelist.cidrs.begin(), whitelist.cidrs.end()),
      whitelist_ports_(whitelist.ports) {
    split_by_family(whitelist.ips, whitelist_ipv4_, whitelist_ipv6_);
    apps_.reserve(apps.size());
    for (const auto& app : apps) {
        AppRoutingState state;
        state.domains = normalized_domains(app.domains);
        split_by_family(app.ips, state.ipv4, state.ipv6);
        state.cidrs.insert(app.cidrs.begin(), app.cidrs.end());
        state.ports = app.ports;
        state.slot = app.index;
        apps_.push_back(std::move(state));
    }
}

bool RoutingState::is_whitelisted(const IpAddress& address) const {
    const bool listed = address.is_v4()
                            ? whitelist_ipv4_.contains(address) || whitelist_resolved_ipv4_.contains(address)
                            : whitelist_ipv6_.contains(address) || whitelist_resolved_ipv6_.contains(address);
    return listed || in_any_network(whitelist_cidrs_, address);
}

ResolutionDeltas RoutingState::apply_resolution(const DnsResolution& resolution) {
    ResolutionDeltas deltas;
    if (any_domain_matches(whitelist_domains_, resolution.domain)) {
        const auto keep_all = [](std::size_t) { return false; };
        deltas.whitelist.ipv4 = learn(resolution.ipv4, whitelist_resolved_ipv4_, keep_all);
        deltas.whitelist.ipv6 = learn(resolution.ipv6, whitelist_resolved_ipv6_, keep_all);
        return deltas;
    }

    // Whether an address is whitelisted does not depend on the app, so it is decided once.
    boost::container::small_vector<bool, 16> skip_v4;
    boost::container::small_vector<bool, 16> skip_v6;
    bool decided = false;
    for (auto& app : apps_) {
        if (!is_selected(app, resolution)) {
            continue;
        }
        if (!decided) {
            for (const auto& address : resolution.ipv4) {
                skip_v4.push_back(is_whitelisted(address));
            }
            for (const auto& address : resolution.ipv6) {
                skip_v6.push_back(is_whitelisted(address));
            }
            decided = true;
        }
        netfilter::RoutingDelta delta;
        delta.ipv4 = learn(resolution.ipv4, app.resolved_ipv4, [&](std::size_t i) { return skip_v4[i]; });
        delta.ipv6 = learn(resolution.ipv6, app.resolved_ipv6, [&](std::size_t i) { return skip_v6[i]; });
        if (!delta.empty()) {
            delta.slot = app.slot;
            deltas.routes.push_back(std::move(delta));
        }
    }
    return deltas;
}

std::vector<netfilter::RoutingEntry> RoutingState::to_routing_entries() const {
    std::vector<netfilter::RoutingEntry> entries;
    entries.reserve(apps_.size());
    for (const auto& app : apps_) {
        entries.push_back({destination_lists(app.ipv4, app.resolved_ipv4, app.cidrs, app.ipv6, app.resolved_ipv6,
                                             app.ports),
                           app.slot});
    }
    return entries;
}

netfilter::RoutingWhitelist RoutingState::to_routing_whitelist() const {
    return destination_lists(whitelist_ipv4_, whitelist_resolved_ipv4_, whitelist_cidrs_, whitelist_ipv6_,
                             whitelist_resolved_ipv6_, whitelist_ports_);
}

}  // namespace tarnwick::dns
