#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "common/ip_address.hpp"
#include "config/config.hpp"
#include "config/ip_cidr.hpp"
#include "config/port_rule.hpp"
#include "dns/message_rules.hpp"
#include "dns/routing_targets.hpp"
#include "netfilter/routing_sets.hpp"

namespace tarnwick::dns {

// Address sets order numerically (IPv4 and IPv6 are never mixed in one set); networks order IPv4
// before IPv6, then by address, then by prefix length.
using AddressSet = std::set<IpAddress>;
using NetworkSet = std::set<config::IpCidr>;

// One app's static rules and the addresses learned for it.
struct AppRoutingState {
    std::vector<std::string> domains;  // normalised, configuration order, duplicates kept
    AddressSet ipv4;
    NetworkSet cidrs;  // both families
    AddressSet ipv6;
    std::vector<config::PortRule> ports;
    AddressSet resolved_ipv4;
    AddressSet resolved_ipv6;
    std::uint16_t slot = 0;
};

// What one answer newly adds; at most one half holds anything.
struct ResolutionDeltas {
    netfilter::WhitelistDelta whitelist;
    std::vector<netfilter::RoutingDelta> routes;  // app order, only apps with something new
};

// The in-memory picture of what the mark table steers. Its owner serialises every call; the state
// takes no lock, does no I/O and never fails. Learned addresses stay until the state is replaced or they are forgotten.
// The static rules are indexed when the state is built, so one answer costs about the same with
// 100,000 rules as with ten: it looks up its name's suffixes and its addresses, and visits only the
// apps that these tie to it.
class RoutingState {
public:
    RoutingState() = default;
    // Domains are normalised and dropped when nothing is left; addresses split by family.
    RoutingState(std::span<const config::NamespaceConfig> apps, const config::RuleListConfig& whitelist);

    // A whitelist domain match records the addresses for the whitelist alone. Otherwise every app
    // tied to the answer by a domain rule, a static address or a network learns every address that
    // is not whitelisted. Only addresses new to a learned set are reported.
    ResolutionDeltas apply_resolution(const DnsResolution& resolution);
    // Takes learned addresses out again (those of a write that failed), so that the next answer
    // bringing them finds them new. Static rules are untouched.
    void forget(const ResolutionDeltas& learned);

    // One entry per app in order: static and learned addresses merged, networks split by family.
    std::vector<netfilter::RoutingEntry> to_routing_entries() const;
    netfilter::RoutingWhitelist to_routing_whitelist() const;

    const std::vector<std::string>& whitelist_domains() const noexcept { return whitelist_domains_; }
    const AddressSet& whitelist_ipv4() const noexcept { return whitelist_ipv4_; }
    const NetworkSet& whitelist_cidrs() const noexcept { return whitelist_cidrs_; }
    const AddressSet& whitelist_ipv6() const noexcept { return whitelist_ipv6_; }
    const std::vector<config::PortRule>& whitelist_ports() const noexcept { return whitelist_ports_; }
    const AddressSet& whitelist_resolved_ipv4() const noexcept { return whitelist_resolved_ipv4_; }
    const AddressSet& whitelist_resolved_ipv6() const noexcept { return whitelist_resolved_ipv6_; }
    const std::vector<AppRoutingState>& apps() const noexcept { return apps_; }
    // Shared by the copies of this state; unchanged until the state is replaced.
    const std::shared_ptr<const RoutingTargets>& targets() const noexcept { return targets_; }

private:
    bool is_whitelisted(const IpAddress& address) const;

    std::vector<std::string> whitelist_domains_;
    AddressSet whitelist_ipv4_;
    NetworkSet whitelist_cidrs_;
    AddressSet whitelist_ipv6_;
    std::vector<config::PortRule> whitelist_ports_;
    AddressSet whitelist_resolved_ipv4_;
    AddressSet whitelist_resolved_ipv6_;
    std::vector<AppRoutingState> apps_;
    std::shared_ptr<const RoutingTargets> targets_ = std::make_shared<const RoutingTargets>();
};

}  // namespace tarnwick::dns
