#pragma once

#include <boost/container/small_vector.hpp>
#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/ip_address.hpp"
#include "config/ip_cidr.hpp"
#include "dns/message_rules.hpp"
#include "dns/routing_state_index.hpp"

namespace tarnwick::dns {

struct AppRoutingState;

// Positions of apps in configuration order.
using AppIds = boost::container::small_vector<std::uint32_t, 8>;

// Which static rule ties an answer to which app or to the whitelist. Built once with its state and
// never changed afterwards, so it can be read without a lock for as long as it is held.
class RoutingTargets {
public:
    RoutingTargets() = default;
    RoutingTargets(const std::vector<std::string>& whitelist_domains, const std::set<IpAddress>& whitelist_ips,
                   const std::set<config::IpCidr>& whitelist_cidrs, std::span<const AppRoutingState> apps);

    bool whitelist_domain(std::string_view name) const { return whitelist_domains_.any_match(name); }
    bool in_whitelist_network(const IpAddress& address) const { return whitelist_networks_.contains(address); }
    // A static whitelist address or network holds it.
    bool whitelisted_statically(const IpAddress& address) const;
    // The apps that a domain rule, a static address or a network ties to the answer, in app order,
    // each once.
    AppIds apps_for(const DnsResolution& resolution) const;
    std::uint16_t slot(std::uint32_t id) const { return slots_[id]; }

private:
    DomainRuleIndex whitelist_domains_;
    NetworkIndex whitelist_networks_;
    AddressIndex whitelist_ips_;
    DomainRuleIndex app_domains_;
    AddressIndex app_ipv4_;
    AddressIndex app_ipv6_;
    NetworkIndex app_networks_;
    std::vector<std::uint16_t> slots_;
};

}  // namespace tarnwick::dns
