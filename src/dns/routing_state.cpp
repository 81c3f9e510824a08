/*
 * Keeps the routing picture for the mark table. The constructor normalises the configured
 * whitelist and apps into per-family sets and builds one shared RoutingTargets index over them.
 * apply_resolution asks that index whether an answer's name is whitelisted or which apps the
 * answer ties to. It then records the answer's addresses in the learned sets and returns only what
 * was new; forget takes such a result back out. The to_ functions merge static and learned
 * addresses into the netfilter lists.
 */
#include "dns/routing_state.hpp"

#include <algorithm>
#include <boost/container/small_vector.hpp>

#include "dns/domain_match.hpp"

namespace tarnwick::dns {
namespace {

// Keeps configuration order and duplicates; a rule that normalises to nothing is dropped.
std::vector<std::string> normalized_domains(const std::vector<std::string>& configured) {
    std::vector<std::string> domains;
    domains.reserve(configured.size());
    for (const auto& domain : configured) {
        auto normalized = normalize_domain_rule(domain);
        if (!normalized.empty()) {
            domains.push_back(std::move(normalized));
        }
    }
    return domains;
}

void split_by_family(const std::vector<IpAddress>& addresses, AddressSet& ipv4, AddressSet& ipv6) {
    // The sets collapse repeats, so an address configured twice appears once.
    for (const auto& address : addresses) {
        (address.is_v4() ? ipv4 : ipv6).insert(address);
    }
}

// Inserts each address for which `skip(index)` is false; returns those that were new, in order.
template <typename Skip>
std::vector<IpAddress> learn(const std::vector<IpAddress>& addresses, AddressSet& learned, Skip&& skip) {
    std::vector<IpAddress> fresh;
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        // insert().second is true only for a first insertion, so an address already learned, or
        // repeated within one answer, is reported at most once: learning [a, b, a] with a already
        // known gives [b].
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
    // A NetworkSet holds both families; each network goes to the list of its own family.
    for (const auto& network : networks) {
        (network.addr.is_v4() ? lists.ipv4_nets : lists.ipv6_nets).push_back(network);
    }
    lists.ports = ports;
    return lists;
}

}  // namespace

RoutingState::RoutingState(std::span<const config::NamespaceConfig> apps, const config::RuleListConfig& whitelist)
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
        // The slot is the configured index, which deltas carry and forget uses to find the app;
        // the targets index instead returns positions in apps_.
        state.slot = app.index;
        apps_.push_back(std::move(state));
    }
    AddressSet whitelist_ips = whitelist_ipv4_;
    whitelist_ips.insert(whitelist_ipv6_.begin(), whitelist_ipv6_.end());
    // Built last, from the finished apps_ and whitelist sets, with both address families passed in
    // one set.
    targets_ = std::make_shared<const RoutingTargets>(whitelist_domains_, whitelist_ips, whitelist_cidrs_, apps_);
}

bool RoutingState::is_whitelisted(const IpAddress& address) const {
    const bool listed = address.is_v4()
                            ? whitelist_ipv4_.contains(address) || whitelist_resolved_ipv4_.contains(address)
                            : whitelist_ipv6_.contains(address) || whitelist_resolved_ipv6_.contains(address);
    // Checks static and learned addresses of the address's own family, then the whitelist networks
    // through the index.
    return listed || targets_->in_whitelist_network(address);
}

ResolutionDeltas RoutingState::apply_resolution(const DnsResolution& resolution) {
    ResolutionDeltas deltas;
    // Returns early: an answer whose name is whitelisted teaches no app, even one whose rules also
    // match it.
    if (targets_->whitelist_domain(resolution.domain)) {
        const auto keep_all = [](std::size_t) { return false; };
        deltas.whitelist.ipv4 = learn(resolution.ipv4, whitelist_resolved_ipv4_, keep_all);
        deltas.whitelist.ipv6 = learn(resolution.ipv6, whitelist_resolved_ipv6_, keep_all);
        return deltas;
    }

    const auto selected = targets_->apps_for(resolution);
    if (selected.empty()) {
        return deltas;
    }

    // Whether an address is whitelisted does not depend on the app, so it is decided once.
    boost::container::small_vector<bool, 16> skip_v4;
    boost::container::small_vector<bool, 16> skip_v6;
    for (const auto& address : resolution.ipv4) {
        skip_v4.push_back(is_whitelisted(address));
    }
    for (const auto& address : resolution.ipv6) {
        skip_v6.push_back(is_whitelisted(address));
    }
    for (const auto id : selected) {
        auto& app = apps_[id];
        netfilter::RoutingDelta delta;
        delta.ipv4 = learn(resolution.ipv4, app.resolved_ipv4, [&](std::size_t i) { return skip_v4[i]; });
        delta.ipv6 = learn(resolution.ipv6, app.resolved_ipv6, [&](std::size_t i) { return skip_v6[i]; });
        // Apps that learned nothing are left out, so an empty routes vector means no app changed.
        if (!delta.empty()) {
            delta.slot = app.slot;
            deltas.routes.push_back(std::move(delta));
        }
    }
    return deltas;
}

void RoutingState::forget(const ResolutionDeltas& learned) {
    const auto erase_all = [](const std::vector<IpAddress>& addresses, AddressSet& from) {
        for (const auto& address : addresses) {
            from.erase(address);
        }
    };
    erase_all(learned.whitelist.ipv4, whitelist_resolved_ipv4_);
    erase_all(learned.whitelist.ipv6, whitelist_resolved_ipv6_);
    for (const auto& delta : learned.routes) {
        // Deltas name apps by slot, so the app is searched for by slot; a slot that no app holds
        // is passed over.
        const auto app = std::find_if(apps_.begin(), apps_.end(),
                                      [&](const AppRoutingState& candidate) { return candidate.slot == delta.slot; });
        if (app != apps_.end()) {
            erase_all(delta.ipv4, app->resolved_ipv4);
            erase_all(delta.ipv6, app->resolved_ipv6);
        }
    }
}

std::vector<netfilter::RoutingEntry> RoutingState::to_routing_entries() const {
    std::vector<netfilter::RoutingEntry> entries;
    entries.reserve(apps_.size());
    for (const auto& app : apps_) {
        entries.push_back(
            {destination_lists(app.ipv4, app.resolved_ipv4, app.cidrs, app.ipv6, app.resolved_ipv6, app.ports),
             app.slot});
    }
    return entries;
}

netfilter::RoutingWhitelist RoutingState::to_routing_whitelist() const {
    return destination_lists(whitelist_ipv4_, whitelist_resolved_ipv4_, whitelist_cidrs_, whitelist_ipv6_,
                             whitelist_resolved_ipv6_, whitelist_ports_);
}

}  // namespace tarnwick::dns
