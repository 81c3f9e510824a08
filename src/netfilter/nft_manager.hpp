#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "async/task_types.hpp"
#include "config/config.hpp"
#include "netfilter/command_runner.hpp"
#include "netfilter/nat_entry.hpp"
#include "netfilter/routing_sets.hpp"

namespace tarnwick::netfilter {

// The daemon's three nftables tables and the operations on them. A plain value: the main task owns
// one and the DNS side keeps a copy. The manager and every argument must outlive the co_await of
// an operation. Records have the target tarnwick_core::networking.
struct NftManager {
    std::string table = "tarnwick";            // inet: the mark table
    std::string nat_table = "tarnwick_nat";    // ip: IPv4 filter and NAT chains
    std::string nat6_table = "tarnwick_nat6";  // ip6: IPv6 filter and NAT chains
    // Each nft run of these operations ends within it, or fails with the tool killed.
    ToolTimeLimit time_limit = kToolTimeLimit;

    // Once at start-up, after every namespace is set up: host forwarding on (through
    // `blocking_pool`), legacy DNS redirects to `dns_port` removed, iptables compatibility rules
    // inserted, then both NAT tables deleted and written again from `entries`. The first failure
    // ends it.
    Task<void> ensure_namespace_internet_access(std::span<const NamespaceNatEntry> entries,
                                                const config::GatewayConfig& gateway, std::uint16_t dns_port,
                                                Executor blocking_pool) const;

    // Rewrites the whole mark table in one nft transaction, creating the table first when it is
    // missing. On failure the table keeps its previous content.
    Task<void> sync(std::span<const RoutingEntry> entries, const RoutingWhitelist& whitelist,
                    const config::GatewayConfig& gateway) const;

    // Adds what DNS answers newly resolved to the apps' or the whitelist's sets; nothing runs when
    // there is no address to add. Element scripts, for a table nothing writes to over netlink: the
    // DNS side adds its learned addresses with MarkTableElements, and nft 1.0.6 mishandles an
    // auto-merge set that holds the single elements those writes leave.
    Task<void> add_route_targets(std::span<const RoutingDelta> deltas) const;
    Task<void> add_whitelist_targets(const WhitelistDelta& delta) const;
    // Both at once in one nft transaction: one process however many answers the elements came from.
    Task<void> add_targets(const WhitelistDelta& whitelist, std::span<const RoutingDelta> routes) const;

    // Deletes the three tables; a table that cannot be deleted is only a debug record. Never fails.
    Task<void> cleanup() const;
};

}  // namespace tarnwick::netfilter
