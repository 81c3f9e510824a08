/*
 * Builds the text of nft scripts: the mark table with its whitelist and per-slot sets and its mark
 * chains, the IPv4 and IPv6 filter and NAT tables for the namespaces, and element additions for
 * learned addresses. All text is appended to one string through fmt, with literal braces doubled
 * in format strings. Gateway interface names pass through escape_nft_string before they are placed
 * inside double quotes.
 */
#include "netfilter/nft_scripts.hpp"

#include <fmt/format.h>
#include <iterator>

#include "networking/namespace_network_slot.hpp"

namespace tarnwick::netfilter {
namespace {

using config::PortProtocol;
using config::PortRule;

// Appends formatted text straight to `out` instead of building a temporary string per line.
template <typename... Args>
void emit(std::string& out, fmt::format_string<Args...> format, Args&&... args) {
    fmt::format_to(std::back_inserter(out), format, std::forward<Args>(args)...);
}

std::string port_text(const PortRule& rule) {
    // A one-port rule prints as "53", a range as "8000-8100".
    return rule.start == rule.end ? fmt::format("{}", rule.start) : fmt::format("{}-{}", rule.start, rule.end);
}

// One line per protocol: any gives tcp, then udp.
template <typename Emit>
void for_each_protocol(const PortRule& rule, Emit&& emit_line) {
    // Any yields two lines, so an any-protocol rule on ports 80 to 81 gives "tcp dport 80-81" and
    // then "udp dport 80-81".
    if (rule.proto == PortProtocol::Tcp || rule.proto == PortProtocol::Any) {
        emit_line(std::string_view("tcp"));
    }
    if (rule.proto == PortProtocol::Udp || rule.proto == PortProtocol::Any) {
        emit_line(std::string_view("udp"));
    }
}

void append_joined(std::string& out, std::span<const IpAddress> addresses) {
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        if (i > 0) {
            out += ", ";
        }
        out += addresses[i].to_string();
    }
}

// Addresses first, then networks, joined with ", ".
std::string element_list(std::span<const IpAddress> addresses, std::span<const config::IpCidr> networks) {
    std::string out;
    append_joined(out, addresses);
    for (const auto& network : networks) {
        // The separator is added only after earlier text, so networks alone start without a comma;
        // addresses [a, b] with network n give "a, b, n".
        if (!out.empty()) {
            out += ", ";
        }
        out += network.to_string();
    }
    return out;
}

enum class Family : std::uint8_t { V4, V6 };

// The set of one family of `lists`. Interval sets also merge, so an address inside a network of
// the same set (static or learned later) is not refused as a conflicting interval.
void append_set(std::string& out, std::string_view table, std::string_view set, Family family, bool interval,
                const DestinationLists& lists) {
    const bool v4 = family == Family::V4;
    const std::span<const IpAddress> addresses = v4 ? lists.ipv4 : lists.ipv6;
    const std::span<const config::IpCidr> networks = v4 ? lists.ipv4_nets : lists.ipv6_nets;
    fmt::format_to(std::back_inserter(out), "add set inet {} {} {{\n  type {};\n", table, set,
                   v4 ? "ipv4_addr" : "ipv6_addr");
    // Only an interval set can hold networks; without the flag a set holds single addresses only.
    if (interval) {
        out += "  flags interval;\n  auto-merge;\n";
    }
    // A set with nothing in it gets no elements line and is declared bare.
    if (!addresses.empty() || !networks.empty()) {
        fmt::format_to(std::back_inserter(out), "  elements = {{ {} }};\n", element_list(addresses, networks));
    }
    out += "}\n";
}

// The whitelist's return rules in `chain`, each behind `match` (an `iifname "X" ` or nothing).
void append_whitelist_rules(std::string& out, std::string_view table, std::string_view chain, std::string_view match,
                            const RoutingWhitelist& whitelist) {
    // return ends the chain for matching traffic, so whitelisted destinations and ports leave it
    // before any app's mark rule is reached.
    emit(out, "add rule inet {} {} {}ip daddr @whitelist4 return\n", table, chain, match);
    emit(out, "add rule inet {} {} {}ip6 daddr @whitelist6 return\n", table, chain, match);
    for (const auto& rule : whitelist.ports) {
        for_each_protocol(rule, [&](std::string_view proto) {
            emit(out, "add rule inet {} {} {}{} dport {} return\n", table, chain, match, proto, port_text(rule));
        });
    }
}

// One app's mark rules in `chain`, each behind `match`.
void append_app_rules(std::string& out, std::string_view table, std::string_view chain, std::string_view match,
                      const RoutingEntry& entry) {
    const auto mark = networking::app_mark_for_slot(entry.slot);
    // Setting the mark does not stop evaluation, so when several apps match one packet the last
    // matching app's rule sets the final mark.
    emit(out, "add rule inet {} {} {}ip daddr @{} meta mark set {}\n", table, chain, match,
         networking::ipv4_set_for_slot(entry.slot), mark);
    emit(out, "add rule inet {} {} {}ip6 daddr @{} meta mark set {}\n", table, chain, match,
         networking::ipv6_set_for_slot(entry.slot), mark);
    for (const auto& rule : entry.ports) {
        for_each_protocol(rule, [&](std::string_view proto) {
            emit(out, "add rule inet {} {} {}{} dport {} meta mark set {}\n", table, chain, match, proto,
                 port_text(rule), mark);
        });
    }
}

std::string build_nat_script(std::string_view family, std::string_view table,
                             std::span<const NamespaceNatEntry> entries, const config::GatewayConfig& gateway,
                             bool ipv6) {
    std::string out;
    emit(out, "table {} {} {{\n", family, table);
    out += "  chain input {\n    type filter hook input priority filter; policy accept;\n";
    for (const auto& entry : entries) {
        emit(out, "    iifname \"{}\" accept\n", entry.host_veth);
    }
    out += "  }\n  chain forward {\n    type filter hook forward priority filter; policy accept;\n";
    // The WAN name is escaped once, and only when the gateway is enabled and names a WAN
    // interface; otherwise no WAN rules are written.
    const std::optional<std::string> wan =
        gateway.enabled && gateway.wan_iface ? std::optional(escape_nft_string(*gateway.wan_iface)) : std::nullopt;
    for (const auto& entry : entries) {
        const auto& veth = entry.host_veth;
        // Traffic from the namespace may go anywhere, while traffic to it is accepted only as part
        // of a connection already seen.
        emit(out, "    iifname \"{}\" accept\n", veth);
        emit(out, "    oifname \"{}\" ct state established,related accept\n", veth);
        if (gateway.enabled) {
            for (const auto& lan_name : gateway.lan_ifaces) {
                const auto lan = escape_nft_string(lan_name);
                // LAN hosts may open connections into the namespace; the namespace may answer them
                // only on established connections.
                emit(out, "    iifname \"{}\" oifname \"{}\" accept\n", lan, veth);
                emit(out, "    iifname \"{}\" oifname \"{}\" ct state established,related accept\n", veth, lan);
            }
        }
        if (wan) {
            // The namespace may reach the WAN, which may only answer.
            emit(out, "    iifname \"{}\" oifname \"{}\" accept\n", veth, *wan);
            emit(out, "    iifname \"{}\" oifname \"{}\" ct state established,related accept\n", *wan, veth);
        }
    }
    out += "  }\n  chain postrouting {\n    type nat hook postrouting priority srcnat; policy accept;\n";
    for (const auto& entry : entries) {
        // Masquerade covers only the namespace's single address, /128 for IPv6 and /32 for IPv4.
        if (ipv6) {
            emit(out, "    ip6 saddr {}/128 masquerade\n", entry.ns_ipv6.to_string());
        } else {
            emit(out, "    ip saddr {}/32 masquerade\n", entry.ns_ipv4.to_string());
        }
    }
    out += "  }\n}\n";
    return out;
}

}  // namespace

void append_element_line(std::string& out, std::string_view table, std::string_view set,
                         std::span<const IpAddress> addresses) {
    // An empty list writes nothing, so a delta empty in one family adds a line only for the other.
    if (addresses.empty()) {
        return;
    }
    fmt::format_to(std::back_inserter(out), "add element inet {} {} {{ ", table, set);
    append_joined(out, addresses);
    out += " }\n";
}

std::string escape_nft_string(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    // Only backslash and double quote are escaped, each by a preceding backslash, so the name
    // stays one quoted string inside the script.
    for (char ch : name) {
        if (ch == '\\') {
            out += "\\\\";
        } else if (ch == '"') {
            out += "\\\"";
        } else {
            out += ch;
        }
    }
    return out;
}

std::string build_nft_nat_script(std::string_view table, std::span<const NamespaceNatEntry> entries,
                                 const config::GatewayConfig& gateway) {
    return build_nat_script("ip", table, entries, gateway, false);
}

std::string build_nft_nat6_script(std::string_view table, std::span<const NamespaceNatEntry> entries,
                                  const config::GatewayConfig& gateway) {
    return build_nat_script("ip6", table, entries, gateway, true);
}

std::string build_nft_mark_script(std::string_view table, std::span<const RoutingEntry> entries,
                                  const RoutingWhitelist& whitelist, const config::GatewayConfig& gateway) {
    std::string out;

    // Replacing the table (one transaction) rather than flushing it: a flush keeps the sets, and a set
    // declared again with other flags is refused.
    emit(out, "delete table inet {}\nadd table inet {}\n", table, table);
    // Sets are declared before any chain whose rules name them with @; the whitelist sets are
    // always interval sets.
    append_set(out, table, "whitelist4", Family::V4, true, whitelist);
    append_set(out, table, "whitelist6", Family::V6, true, whitelist);
    for (const auto& entry : entries) {
        // A slot's set of one family becomes an interval set only when that family has networks.
        const bool v4_interval = !entry.ipv4_nets.empty();
        const bool v6_interval = !entry.ipv6_nets.empty();
        append_set(out, table, networking::ipv4_set_for_slot(entry.slot), Family::V4, v4_interval, entry);
        append_set(out, table, networking::ipv6_set_for_slot(entry.slot), Family::V6, v6_interval, entry);
    }

    if (gateway.enabled) {
        emit(out, "add chain inet {} prerouting {{ type filter hook prerouting priority mangle; policy accept; }}\n",
             table);
        const auto on_lan = [](std::string_view lan_name) {
            return fmt::format("iifname \"{}\" ", escape_nft_string(lan_name));
        };
        // For each LAN interface all whitelist rules come before all app rules, keeping the return
        // rules ahead of the marks.
        for (const auto& lan_name : gateway.lan_ifaces) {
            append_whitelist_rules(out, table, "prerouting", on_lan(lan_name), whitelist);
        }
        for (const auto& entry : entries) {
            for (const auto& lan_name : gateway.lan_ifaces) {
                append_app_rules(out, table, "prerouting", on_lan(lan_name), entry);
            }
        }
    }

    // The output chain is of type route, so locally sent packets whose mark changes here are
    // routed again.
    emit(out, "add chain inet {} output {{ type route hook output priority mangle; policy accept; }}\n", table);
    append_whitelist_rules(out, table, "output", "", whitelist);
    for (const auto& entry : entries) {
        append_app_rules(out, table, "output", "", entry);
    }
    return out;
}

std::string build_nft_add_elements_script(std::string_view table, std::span<const RoutingDelta> deltas) {
    std::string out;
    for (const auto& delta : deltas) {
        // Each delta gives at most two lines, one per family, naming its slot's sets.
        append_element_line(out, table, networking::ipv4_set_for_slot(delta.slot), delta.ipv4);
        append_element_line(out, table, networking::ipv6_set_for_slot(delta.slot), delta.ipv6);
    }
    return out;
}

std::string build_nft_add_whitelist_elements_script(std::string_view table, const WhitelistDelta& delta) {
    std::string out;
    append_element_line(out, table, "whitelist4", delta.ipv4);
    append_element_line(out, table, "whitelist6", delta.ipv6);
    return out;
}

}  // namespace tarnwick::netfilter
