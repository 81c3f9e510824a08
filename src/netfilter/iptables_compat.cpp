/*
 * Builds the exact iptables rule words for each namespace and passes them, entry after entry, to
 * the shared runner to insert or remove them; the removal paths skip rules that are absent. Each
 * public call first checks for the iptables binary and returns without touching anything when it
 * is missing. Insertion and clean-up build the same three rules from an entry, so clean-up finds
 * what insertion put in as long as the entry is unchanged.
 */
#include "netfilter/iptables_compat.hpp"

#include <fmt/format.h>

#include "common/log.hpp"
#include "netfilter/command_runner.hpp"

namespace tarnwick::netfilter {
namespace {

constexpr auto kTarget = log::target::networking;

const std::string kIptables = "iptables";

// Matches DNS traffic (destination port 53) arriving on the entry's host link and redirects it to
// `dns_port` on the host, formatted as decimal text because rule words are strings.
IptablesRule legacy_redirect(const NamespaceNatEntry& entry, const char* protocol, std::uint16_t dns_port) {
    return {"nat",
            "PREROUTING",
            {"-i", entry.host_veth, "-p", protocol, "--dport", "53", "-j", "REDIRECT", "--to-ports",
             fmt::format("{}", dns_port)}};
}

// The rule's parts are copied into the runner's own parameters before the wait.
Task<void> remove_if_present(const IptablesRule& rule) {
    co_await remove_iptables_rule_if_present(rule.table, rule.chain, rule.words);
}

}  // namespace

std::array<IptablesRule, 3> iptables_compat_rules(const NamespaceNatEntry& entry) {
    const auto& veth = entry.host_veth;
    // The masquerade source is written as address/32, the same form slot_of_source accepts when it
    // reads an iptables listing back.
    return {
        IptablesRule{"filter", "FORWARD", {"-i", veth, "-j", "ACCEPT"}},
        IptablesRule{
            "filter", "FORWARD", {"-o", veth, "-m", "conntrack", "--ctstate", "ESTABLISHED,RELATED", "-j", "ACCEPT"}},
        IptablesRule{"nat", "POSTROUTING", {"-s", entry.ns_ipv4.to_string() + "/32", "-j", "MASQUERADE"}}};
}

std::array<IptablesRule, 2> legacy_dns_redirect_rules(const NamespaceNatEntry& entry, std::uint16_t dns_port) {
    return {legacy_redirect(entry, "udp", dns_port), legacy_redirect(entry, "tcp", dns_port)};
}

Task<void> cleanup_legacy_iptables_dns_redirects(std::span<const NamespaceNatEntry> entries, std::uint16_t dns_port) {
    if (!co_await command_exists(kIptables)) {
        co_return;
    }
    for (const auto& entry : entries) {
        const auto rules = legacy_dns_redirect_rules(entry, dns_port);
        for (const auto& rule : rules) {
            co_await remove_if_present(rule);
        }
    }
}

Task<void> ensure_iptables_compat(std::span<const NamespaceNatEntry> entries) {
    if (!co_await command_exists(kIptables)) {
        TW_WARN(kTarget, "iptables binary not found, skip iptables compatibility rules");
        co_return;
    }
    for (const auto& entry : entries) {
        const auto rules = iptables_compat_rules(entry);
        for (const auto& rule : rules) {
            // A failure thrown here leaves the rules of earlier entries in place; nothing already
            // inserted is taken out again.
            co_await ensure_iptables_rule(rule.table, rule.chain, rule.words);
        }
    }
}

Task<void> cleanup_iptables_compat(std::span<const NamespaceNatEntry> entries) {
    if (!co_await command_exists(kIptables)) {
        co_return;
    }
    for (const auto& entry : entries) {
        const auto rules = iptables_compat_rules(entry);
        for (const auto& rule : rules) {
            co_await remove_if_present(rule);
        }
    }
}

}  // namespace tarnwick::netfilter
