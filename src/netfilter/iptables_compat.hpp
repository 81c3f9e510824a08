#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "async/task_types.hpp"
#include "netfilter/nat_entry.hpp"

// The iptables side of the namespaces' internet access, for hosts where iptables rules (a FORWARD
// policy of DROP, say) would otherwise stop what the nftables tables let through. Used only when
// "iptables --version" succeeds. Records have the target tarnwick_core::networking.
namespace tarnwick::netfilter {

struct IptablesRule {
    std::string table;
    std::string chain;
    std::vector<std::string> words;

    friend bool operator==(const IptablesRule&, const IptablesRule&) = default;
};

// forward-in, forward-return and masquerade of one namespace, in the order they are inserted.
std::array<IptablesRule, 3> iptables_compat_rules(const NamespaceNatEntry& entry);
// The nat PREROUTING rules an earlier version inserted to send a namespace's DNS traffic (UDP, then
// TCP) to the daemon's port; only ever removed.
std::array<IptablesRule, 2> legacy_dns_redirect_rules(const NamespaceNatEntry& entry, std::uint16_t dns_port);

// Removes the legacy DNS redirects of every entry that are present. Never fails.
Task<void> cleanup_legacy_iptables_dns_redirects(std::span<const NamespaceNatEntry> entries, std::uint16_t dns_port);
// Inserts each compatibility rule that the check finds missing, entry after entry; the first
// failure ends it. Without iptables logs "iptables binary not found, skip iptables compatibility
// rules" at warn and succeeds.
Task<void> ensure_iptables_compat(std::span<const NamespaceNatEntry> entries);
// Removes the compatibility rules that are present; silent without iptables. Never fails.
Task<void> cleanup_iptables_compat(std::span<const NamespaceNatEntry> entries);

}  // namespace tarnwick::netfilter
