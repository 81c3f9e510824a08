// The host side of the namespaces' way out: forwarding, iptables compatibility and the NAT tables.
#include <string>

#include "common/log.hpp"
#include "netfilter/command_runner.hpp"
#include "netfilter/iptables_compat.hpp"
#include "netfilter/nft_manager.hpp"
#include "netfilter/nft_scripts.hpp"
#include "netfilter/nft_table_command.hpp"
#include "networking/forwarding.hpp"

namespace tarnwick::netfilter {

using networking::ensure_ipv4_forwarding;
using networking::ensure_ipv6_forwarding;
namespace {

constexpr auto kTarget = log::target::networking;

// Whatever an earlier run left goes with the deletion, whose failure (no such table) is expected.
Task<void> rebuild_table(const std::string& family, const std::string& name, const std::string& script,
                         ToolTimeLimit limit) {
    // The deletion is its own nft run before the script, so rules an earlier run left in the table
    // are gone rather than joined by the script's table block; it is not undone if the script then
    // fails.
    const auto deletion = nft_table_command("delete", family, name);
    co_await run_nft_allow_fail(deletion, limit);
    co_await run_nft_script(script, limit);
}

}  // namespace

Task<void> NftManager::ensure_namespace_internet_access(std::span<const NamespaceNatEntry> entries,
                                                        const config::GatewayConfig& gateway, std::uint16_t dns_port,
                                                        Executor blocking_pool) const {
    // Both forwarding switches come first; an error in either ends the sequence before any
    // iptables or nft rule changes.
    co_await ensure_ipv4_forwarding(blocking_pool);
    co_await ensure_ipv6_forwarding(blocking_pool);
    // Old DNS redirects are removed before the compatibility rules go in; both calls return at
    // once on a host without iptables.
    co_await cleanup_legacy_iptables_dns_redirects(entries, dns_port);
    co_await ensure_iptables_compat(entries);
    TW_DEBUG(kTarget, "syncing namespace internet access rules for {} namespace(s)", entries.size());
    const std::string ipv4_family = "ip";
    // Each family's script is built in full before its table is deleted, and IPv6 is rebuilt only
    // after the IPv4 rebuild succeeded.
    const std::string ipv4_script = build_nft_nat_script(nat_table, entries, gateway);
    co_await rebuild_table(ipv4_family, nat_table, ipv4_script, time_limit);
    const std::string ipv6_family = "ip6";
    const std::string ipv6_script = build_nft_nat6_script(nat6_table, entries, gateway);
    co_await rebuild_table(ipv6_family, nat6_table, ipv6_script, time_limit);
}

}  // namespace tarnwick::netfilter
