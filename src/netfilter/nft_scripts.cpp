#include "netfilter/nft_scripts.hpp"

#include <fmt/format.h>
#include <iterator>

namespace tarnwick::netfilter {
namespace {

using config::PortProtocol;
using config::PortRule;

constexpr unsigned kMarkBase = 4096;

template <typename... Args>
void emit(std::string& out, fmt::format_string<Args...> format, Args&&... args) {
    fmt::format_to(std::back_inserter(out), format, std::forward<Args>(args)...);
}

unsigned mark_of(std::uint16_t slot) { return kMarkBase + slot; }

std::string port_text(const PortRule& rule) {
    return rule.start == rule.end ? fmt::format("{}", rule.start) : fmt::format("{}-{}", rule.start, rule.end);
}

// One line per protocol: any gives tcp, then udp.
template <typename Emit>
void for_each_protocol(const PortRule& rule, Emit&& emit_line) {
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
std::string element_list(std::span<const IpAddress> addresses, std::span<const NetworkPrefix> networks) {
    std::string out;
    append_joined(out, addresses);
    for (const auto& [address, prefix] : networks) {
        if (!out.empty()) {
            out += ", ";
        }
        fmt::format_to(std::back_inserter(out), "{}/{}", address.to_string(), prefix);
    }
    return out;
}

// Interval sets also merge, so an address inside a network of the same set (static or learned
// later) is not refused as a conflicting interval.
void append_set(std::string& out, std::string_view table, std::string_view set, std::string_view type,
                bool interval, std::span<const IpAddress> addresses, std::span<const NetworkPrefix> networks) {
    fmt::format_to(std::back_inserter(out), "add set inet {} {} {{\n  type {};\n", table, set, type);
    if (interval) {
        out += "  flags interval;\n  auto-merge;\n";
    }
    if (!addresses.empty() || !networks.empty()) {
        fmt::format_to(std::back_inserter(out), "  elements = {{ {} }};\n", element_list(addresses, networks));
    }
    out += "}\n";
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
    const std::optional<std::string> wan =
        gateway.enabled && gateway.wan_iface ? std::optional(escape_nft_string(*gateway.wan_iface)) : std::nullopt;
    for (const auto& entry : entries) {
        const auto& veth = entry.host_veth;
        emit(out, "    iifname \"{}\" accept\n", veth);
        emit(out, "    oifname \"{}\" ct state established,related accept\n", veth);
        if (gateway.enabled) {
            for (const auto& lan_name : gateway.lan_ifaces) {
                const auto lan = escape_nft_string(lan_name);
                emit(out, "    iifname \"{}\" oifname \"{}\" accept\n", lan, veth);
                emit(out, "    iifname \"{}\" oifname \"{}\" ct state established,related accept\n", veth, lan);
            }
        }
        if (wan) {
            emit(out, "    iifname \"{}\" oifname \"{}\" accept\n", veth, *wan);
            emit(out, "    iifname \"{}\" oifname \"{}\" ct state established,related accept\n", *wan, veth);
        }
    }
    out += "  }\n  chain postrouting {\n    type nat hook postrouting priority srcnat; policy accept;\n";
    for (const auto& entry : entries) {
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

std::string escape_nft_string(std::string_view name) {
    std::string out;
    out.reserve(name.size());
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
    append_set(out, table, "whitelist4", "ipv4_addr", true, whitelist.ipv4, whitelist.ipv4_nets);
    append_set(out, table, "whitelist6", "ipv6_addr", true, whitelist.ipv6, whitelist.ipv6_nets);
    for (const auto& entry : entries) {
        append_set(out, table, fmt::format("dst4_{}", entry.slot), "ipv4_addr", !entry.ipv4_nets.empty(), entry.ipv4,
                   entry.ipv4_nets);
        append_set(out, table, fmt::format("dst6_{}", entry.slot), "ipv6_addr", !entry.ipv6_nets.empty(), entry.ipv6,
                   entry.ipv6_nets);
    }

    if (gateway.enabled) {
        emit(out, "add chain inet {} prerouting {{ type filter hook prerouting priority mangle; policy accept; }}\n", table);
        for (const auto& lan_name : gateway.lan_ifaces) {
            const auto lan = escape_nft_string(lan_name);
            emit(out, "add rule inet {} prerouting iifname \"{}\" ip daddr @whitelist4 return\n", table, lan);
            emit(out, "add rule inet {} prerouting iifname \"{}\" ip6 daddr @whitelist6 return\n", table, lan);
            for (const auto& rule : whitelist.ports) {
                for_each_protocol(rule, [&](std::string_view proto) {
                    emit(out, "add rule inet {} prerouting iifname \"{}\" {} dport {} return\n", table, lan, proto,
                         port_text(rule));
                });
            }
        }
        for (const auto& entry : entries) {
            const auto mark = mark_of(entry.slot);
            for (const auto& lan_name : gateway.lan_ifaces) {
                const auto lan = escape_nft_string(lan_name);
                emit(out, "add rule inet {} prerouting iifname \"{}\" ip daddr @dst4_{} meta mark set {}\n", table, lan,
                     entry.slot, mark);
                emit(out, "add rule inet {} prerouting iifname \"{}\" ip6 daddr @dst6_{} meta mark set {}\n", table, lan,
                     entry.slot, mark);
                for (const auto& rule : entry.ports) {
                    for_each_protocol(rule, [&](std::string_view proto) {
                        emit(out, "add rule inet {} prerouting iifname \"{}\" {} dport {} meta mark set {}\n", table, lan,
                             proto, port_text(rule), mark);
                    });
                }
            }
        }
    }

    emit(out, "add chain inet {} output {{ type route hook output priority mangle; policy accept; }}\n", table);
    emit(out, "add rule inet {} output ip daddr @whitelist4 return\n", table);
    emit(out, "add rule inet {} output ip6 daddr @whitelist6 return\n", table);
    for (const auto& rule : whitelist.ports) {
        for_each_protocol(rule, [&](std::string_view proto) {
            emit(out, "add rule inet {} output {} dport {} return\n", table, proto, port_text(rule));
        });
    }
    for (const auto& entry : entries) {
        const auto mark = mark_of(entry.slot);
        emit(out, "add rule inet {} output ip daddr @dst4_{} meta mark set {}\n", table, entry.slot, mark);
        emit(out, "add rule inet {} output ip6 daddr @dst6_{} meta mark set {}\n", table, entry.slot, mark);
        for (const auto& rule : entry.ports) {
            for_each_protocol(rule, [&](std::string_view proto) {
                emit(out, "add rule inet {} output {} dport {} meta mark set {}\n", table, proto, port_text(rule), mark);
            });
        }
    }
    return out;
}

std::string build_nft_add_elements_script(std::string_view table, std::span<const RoutingDelta> deltas) {
    std::string out;
    for (const auto& delta : deltas) {
        if (!delta.ipv4.empty()) {
            fmt::format_to(std::back_inserter(out), "add element inet {} dst4_{} {{ ", table, delta.slot);
            append_joined(out, delta.ipv4);
            out += " }\n";
        }
        if (!delta.ipv6.empty()) {
            fmt::format_to(std::back_inserter(out), "add element inet {} dst6_{} {{ ", table, delta.slot);
            append_joined(out, delta.ipv6);
            out += " }\n";
        }
    }
    return out;
}

std::string build_nft_add_whitelist_elements_script(std::string_view table, const WhitelistDelta& delta) {
    std::string out;
    if (!delta.ipv4.empty()) {
        fmt::format_to(std::back_inserter(out), "add element inet {} whitelist4 {{ ", table);
        append_joined(out, delta.ipv4);
        out += " }\n";
    }
    if (!delta.ipv6.empty()) {
        fmt::format_to(std::back_inserter(out), "add element inet {} whitelist6 {{ ", table);
        append_joined(out, delta.ipv6);
        out += " }\n";
    }
    return out;
}

}  // namespace tarnwick::netfilter
