/*
 * Checks the exact text of the nft scripts: the NAT scripts for the ip and ip6 tables, the mark
 * script that deletes and re-adds the inet table before declaring its sets and chains, and the
 * element scripts that add addresses later. Most checks compare whole strings, so rule order,
 * indentation and escaping all count. The mark expectations show the whitelist returns coming
 * before any mark, and entries appearing in the order given, not by slot.
 */
#include <gtest/gtest.h>

#include "netfilter/nft_scripts.hpp"

namespace tarnwick::netfilter {
namespace {

using config::GatewayConfig;
using config::PortRule;

IpAddress ip(std::string_view text) { return IpAddress::from_str(text); }
// Builds the network straight from address and prefix, with no parsing of a slash.
config::IpCidr net(std::string_view text, std::uint8_t prefix) { return {ip(text), prefix}; }

// Slot 10 sits beside slot 1 so that a name that is a prefix of another must still come out right;
// its IPv6 address spells 10 as a.
const std::vector<NamespaceNatEntry> kTwoEntries = {
    {"twh1", ip("fd00:c7:1::2"), ip("10.200.1.2")},
    {"twh10", ip("fd00:c7:a::2"), ip("10.200.10.2")},
};

TEST(NatScriptTest, GatewayGroupsLinesPerEntryAndEscapesNames) {
    const GatewayConfig gateway{.enabled = true, .lan_ifaces = {"lan0", "we\"ird\\"}, .wan_iface = "wan\"0"};
    const std::string forward_of_1 =
        "    iifname \"twh1\" accept\n"
        "    oifname \"twh1\" ct state established,related accept\n"
        "    iifname \"lan0\" oifname \"twh1\" accept\n"
        "    iifname \"twh1\" oifname \"lan0\" ct state established,related accept\n"
        "    iifname \"we\\\"ird\\\\\" oifname \"twh1\" accept\n"
        "    iifname \"twh1\" oifname \"we\\\"ird\\\\\" ct state established,related accept\n"
        "    iifname \"twh1\" oifname \"wan\\\"0\" accept\n"
        "    iifname \"wan\\\"0\" oifname \"twh1\" ct state established,related accept\n";
    std::string forward_of_10 = forward_of_1;
    // The closing quote is part of the pattern, so "twh1\"" never matches inside "twh10\"".
    // Stepping 6 past each replacement keeps it from being matched again.
    for (std::size_t at = 0; (at = forward_of_10.find("twh1\"", at)) != std::string::npos; at += 6) {
        forward_of_10.replace(at, 5, "twh10\"");
    }
    const std::string head =
        "  chain input {\n"
        "    type filter hook input priority filter; policy accept;\n"
        "    iifname \"twh1\" accept\n"
        "    iifname \"twh10\" accept\n"
        "  }\n"
        "  chain forward {\n"
        "    type filter hook forward priority filter; policy accept;\n" +
        forward_of_1 + forward_of_10 +
        "  }\n"
        "  chain postrouting {\n"
        "    type nat hook postrouting priority srcnat; policy accept;\n";
    // The IPv4 table masquerades each namespace address as a /32 source.
    EXPECT_EQ(build_nft_nat_script("tarnwick_nat", kTwoEntries, gateway), "table ip tarnwick_nat {\n" + head +
                                                                              "    ip saddr 10.200.1.2/32 masquerade\n"
                                                                              "    ip saddr 10.200.10.2/32 masquerade\n"
                                                                              "  }\n}\n");
    // The IPv6 table shares the same input and forward chains; only the masquerade lines change,
    // to ip6 with /128.
    EXPECT_EQ(build_nft_nat6_script("tarnwick_nat6", kTwoEntries, gateway),
              "table ip6 tarnwick_nat6 {\n" + head +
                  "    ip6 saddr fd00:c7:1::2/128 masquerade\n"
                  "    ip6 saddr fd00:c7:a::2/128 masquerade\n"
                  "  }\n}\n");
}

// With the gateway off, the configured LAN and WAN leave no trace: each entry keeps only its own
// two forward lines.
TEST(NatScriptTest, GatewayOffIgnoresLanAndWan) {
    const GatewayConfig gateway{.enabled = false, .lan_ifaces = {"lan0"}, .wan_iface = "wan0"};
    const std::vector<NamespaceNatEntry> one = {kTwoEntries[0]};
    EXPECT_EQ(build_nft_nat_script("t", one, gateway),
              "table ip t {\n"
              "  chain input {\n"
              "    type filter hook input priority filter; policy accept;\n"
              "    iifname \"twh1\" accept\n"
              "  }\n"
              "  chain forward {\n"
              "    type filter hook forward priority filter; policy accept;\n"
              "    iifname \"twh1\" accept\n"
              "    oifname \"twh1\" ct state established,related accept\n"
              "  }\n"
              "  chain postrouting {\n"
              "    type nat hook postrouting priority srcnat; policy accept;\n"
              "    ip saddr 10.200.1.2/32 masquerade\n"
              "  }\n}\n");
}

TEST(NatScriptTest, GatewayWithLanButNoWan) {
    const GatewayConfig gateway{.enabled = true, .lan_ifaces = {"eth1"}};
    const std::vector<NamespaceNatEntry> one = {kTwoEntries[0]};
    const auto script = build_nft_nat_script("t", one, gateway);
    // The entry's block ends right after the LAN pair with the chain's closing brace, so no WAN
    // lines follow when wan_iface is unset.
    EXPECT_NE(script.find("    iifname \"eth1\" oifname \"twh1\" accept\n"
                          "    iifname \"twh1\" oifname \"eth1\" ct state established,related accept\n  }\n"),
              std::string::npos);
}

// The output chain always opens with the two whitelist returns, so whitelisted destinations are
// never marked.
const std::string kOutputChainHead =
    "add chain inet tw output { type route hook output priority mangle; policy accept; }\n"
    "add rule inet tw output ip daddr @whitelist4 return\n"
    "add rule inet tw output ip6 daddr @whitelist6 return\n";

TEST(MarkScriptTest, EmptyEverything) {
    // Even with nothing configured, both whitelist sets are declared with interval flags and
    // auto-merge. No prerouting chain appears, since the gateway is off by default, and there are
    // no dst sets.
    EXPECT_EQ(build_nft_mark_script("tw", {}, {}, {}),
              "delete table inet tw\n"
              "add table inet tw\n"
              "add set inet tw whitelist4 {\n  type ipv4_addr;\n  flags interval;\n  auto-merge;\n}\n"
              "add set inet tw whitelist6 {\n  type ipv6_addr;\n  flags interval;\n  auto-merge;\n}\n" +
                  kOutputChainHead);
}

TEST(MarkScriptTest, SetsRulesAndOrderWithGateway) {
    RoutingWhitelist whitelist;
    whitelist.ipv4 = {ip("192.0.2.1")};
    whitelist.ipv4_nets = {net("198.51.100.0", 24)};
    whitelist.ipv6_nets = {net("2001:db8::", 32)};
    whitelist.ports = {PortRule::from_str("tcp/22")};
    RoutingEntry seven;
    seven.slot = 7;
    seven.ipv4 = {ip("203.0.113.5"), ip("203.0.113.6")};
    seven.ipv4_nets = {net("203.0.113.128", 25)};
    seven.ports = {PortRule::from_str("any/5000-5010"), PortRule::from_str("udp/53")};
    RoutingEntry one;
    one.slot = 1;
    one.ipv6 = {ip("2001:db8::5")};
    const std::vector<RoutingEntry> entries = {seven, one};
    const GatewayConfig gateway{.enabled = true, .lan_ifaces = {"br-lan"}};

    // In each expected line the mark is 4096 plus the slot: 7 gives 4103, 1 gives 4097. A dst set
    // gets interval flags only when it holds a network, and empty sets are declared with no
    // elements. "any/5000-5010" becomes a tcp line and a udp line, and the whitelist's tcp/22
    // becomes a return after the set returns.
    EXPECT_EQ(build_nft_mark_script("tw", entries, whitelist, gateway),
              "delete table inet tw\n"
              "add table inet tw\n"
              "add set inet tw whitelist4 {\n  type ipv4_addr;\n  flags interval;\n  auto-merge;\n"
              "  elements = { 192.0.2.1, 198.51.100.0/24 };\n}\n"
              "add set inet tw whitelist6 {\n  type ipv6_addr;\n  flags interval;\n  auto-merge;\n"
              "  elements = { 2001:db8::/32 };\n}\n"
              "add set inet tw dst4_7 {\n  type ipv4_addr;\n  flags interval;\n  auto-merge;\n"
              "  elements = { 203.0.113.5, 203.0.113.6, 203.0.113.128/25 };\n}\n"
              "add set inet tw dst6_7 {\n  type ipv6_addr;\n}\n"
              "add set inet tw dst4_1 {\n  type ipv4_addr;\n}\n"
              "add set inet tw dst6_1 {\n  type ipv6_addr;\n  elements = { 2001:db8::5 };\n}\n"
              "add chain inet tw prerouting { type filter hook prerouting priority mangle; policy accept; }\n"
              "add rule inet tw prerouting iifname \"br-lan\" ip daddr @whitelist4 return\n"
              "add rule inet tw prerouting iifname \"br-lan\" ip6 daddr @whitelist6 return\n"
              "add rule inet tw prerouting iifname \"br-lan\" tcp dport 22 return\n"
              "add rule inet tw prerouting iifname \"br-lan\" ip daddr @dst4_7 meta mark set 4103\n"
              "add rule inet tw prerouting iifname \"br-lan\" ip6 daddr @dst6_7 meta mark set 4103\n"
              "add rule inet tw prerouting iifname \"br-lan\" tcp dport 5000-5010 meta mark set 4103\n"
              "add rule inet tw prerouting iifname \"br-lan\" udp dport 5000-5010 meta mark set 4103\n"
              "add rule inet tw prerouting iifname \"br-lan\" udp dport 53 meta mark set 4103\n"
              "add rule inet tw prerouting iifname \"br-lan\" ip daddr @dst4_1 meta mark set 4097\n"
              "add rule inet tw prerouting iifname \"br-lan\" ip6 daddr @dst6_1 meta mark set 4097\n" +
                  kOutputChainHead +
                  "add rule inet tw output tcp dport 22 return\n"
                  "add rule inet tw output ip daddr @dst4_7 meta mark set 4103\n"
                  "add rule inet tw output ip6 daddr @dst6_7 meta mark set 4103\n"
                  "add rule inet tw output tcp dport 5000-5010 meta mark set 4103\n"
                  "add rule inet tw output udp dport 5000-5010 meta mark set 4103\n"
                  "add rule inet tw output udp dport 53 meta mark set 4103\n"
                  "add rule inet tw output ip daddr @dst4_1 meta mark set 4097\n"
                  "add rule inet tw output ip6 daddr @dst6_1 meta mark set 4097\n");

    const GatewayConfig off{.enabled = false, .lan_ifaces = {"br-lan"}};
    // Turning the gateway off drops the prerouting chain entirely, although the LAN is still
    // listed.
    EXPECT_EQ(build_nft_mark_script("tw", entries, whitelist, off).find("prerouting"), std::string::npos);
}

// Prerouting: every LAN's whitelist returns first, then each app's marks LAN by LAN; output: the
// whitelist, then the apps.
TEST(MarkScriptTest, TwoLansAndTwoAppsWithPortsKeepTheirOrder) {
    RoutingWhitelist whitelist;
    whitelist.ports = {PortRule::from_str("any/22"), PortRule::from_str("udp/123")};
    RoutingEntry two;
    two.slot = 2;
    two.ipv4 = {ip("203.0.113.9")};
    two.ports = {PortRule::from_str("tcp/443")};
    RoutingEntry five;
    five.slot = 5;
    five.ipv6_nets = {net("2001:db8:5::", 48)};
    five.ports = {PortRule::from_str("any/6000-6001")};
    const std::vector<RoutingEntry> entries = {two, five};
    const GatewayConfig gateway{.enabled = true, .lan_ifaces = {"lan0", "lan1"}};

    // Whitelist port "any/22" yields tcp and udp returns, and "udp/123" a udp one only.
    const auto whitelist_of = [](const std::string& lan) {
        const std::string at = "add rule inet tw prerouting iifname \"" + lan + "\" ";
        return at + "ip daddr @whitelist4 return\n" + at + "ip6 daddr @whitelist6 return\n" + at +
               "tcp dport 22 return\n" + at + "udp dport 22 return\n" + at + "udp dport 123 return\n";
    };
    const auto two_on = [](const std::string& lan) {
        const std::string at = "add rule inet tw prerouting iifname \"" + lan + "\" ";
        return at + "ip daddr @dst4_2 meta mark set 4098\n" + at + "ip6 daddr @dst6_2 meta mark set 4098\n" + at +
               "tcp dport 443 meta mark set 4098\n";
    };
    const auto five_on = [](const std::string& lan) {
        const std::string at = "add rule inet tw prerouting iifname \"" + lan + "\" ";
        return at + "ip daddr @dst4_5 meta mark set 4101\n" + at + "ip6 daddr @dst6_5 meta mark set 4101\n" + at +
               "tcp dport 6000-6001 meta mark set 4101\n" + at + "udp dport 6000-6001 meta mark set 4101\n";
    };
    // Both LANs get their whitelist returns before any app marks. Then each app's rules repeat LAN
    // by LAN, so slot 2's block for lan0 and lan1 precedes slot 5's. Rules for sets left empty,
    // such as dst6_2, are still emitted.
    EXPECT_EQ(build_nft_mark_script("tw", entries, whitelist, gateway),
              "delete table inet tw\n"
              "add table inet tw\n"
              "add set inet tw whitelist4 {\n  type ipv4_addr;\n  flags interval;\n  auto-merge;\n}\n"
              "add set inet tw whitelist6 {\n  type ipv6_addr;\n  flags interval;\n  auto-merge;\n}\n"
              "add set inet tw dst4_2 {\n  type ipv4_addr;\n  elements = { 203.0.113.9 };\n}\n"
              "add set inet tw dst6_2 {\n  type ipv6_addr;\n}\n"
              "add set inet tw dst4_5 {\n  type ipv4_addr;\n}\n"
              "add set inet tw dst6_5 {\n  type ipv6_addr;\n  flags interval;\n  auto-merge;\n"
              "  elements = { 2001:db8:5::/48 };\n}\n"
              "add chain inet tw prerouting { type filter hook prerouting priority mangle; policy accept; }\n" +
                  whitelist_of("lan0") + whitelist_of("lan1") + two_on("lan0") + two_on("lan1") + five_on("lan0") +
                  five_on("lan1") + kOutputChainHead +
                  "add rule inet tw output tcp dport 22 return\n"
                  "add rule inet tw output udp dport 22 return\n"
                  "add rule inet tw output udp dport 123 return\n"
                  "add rule inet tw output ip daddr @dst4_2 meta mark set 4098\n"
                  "add rule inet tw output ip6 daddr @dst6_2 meta mark set 4098\n"
                  "add rule inet tw output tcp dport 443 meta mark set 4098\n"
                  "add rule inet tw output ip daddr @dst4_5 meta mark set 4101\n"
                  "add rule inet tw output ip6 daddr @dst6_5 meta mark set 4101\n"
                  "add rule inet tw output tcp dport 6000-6001 meta mark set 4101\n"
                  "add rule inet tw output udp dport 6000-6001 meta mark set 4101\n");
}

TEST(MarkScriptTest, EscapesLanNames) {
    const GatewayConfig gateway{.enabled = true, .lan_ifaces = {"a\"b\\c"}};
    // The LAN name in the mark script gets the same escaping as in the NAT scripts.
    EXPECT_NE(build_nft_mark_script("tw", {}, {}, gateway)
                  .find("add rule inet tw prerouting iifname \"a\\\"b\\\\c\" ip daddr @whitelist4 return\n"),
              std::string::npos);
}

TEST(ElementScriptTest, OnlyDeltasWithAddresses) {
    // An empty list, or deltas with no addresses, give an empty script, which is why the manager
    // can skip running nft.
    EXPECT_EQ(build_nft_add_elements_script("tw", {}), "");
    const std::vector<RoutingDelta> empty = {{.slot = 1}, {.slot = 2}};
    EXPECT_EQ(build_nft_add_elements_script("tw", empty), "");
    const std::vector<RoutingDelta> deltas = {
        {{.ipv4 = {ip("192.0.2.1"), ip("192.0.2.2")}, .ipv6 = {ip("2001:db8::1")}}, 3},
        {.slot = 4},
        {{.ipv6 = {ip("2001:db8::2")}}, 5},
    };
    // A delta gives its IPv4 line before its IPv6 line, each as one comma-separated list. Slot 4's
    // empty delta leaves no line, and order follows the deltas.
    EXPECT_EQ(build_nft_add_elements_script("tw", deltas),
              "add element inet tw dst4_3 { 192.0.2.1, 192.0.2.2 }\n"
              "add element inet tw dst6_3 { 2001:db8::1 }\n"
              "add element inet tw dst6_5 { 2001:db8::2 }\n");
    EXPECT_EQ(build_nft_add_whitelist_elements_script("tw", {}), "");
    // Whitelist additions are written the same way: whitelist4 first, then whitelist6.
    EXPECT_EQ(build_nft_add_whitelist_elements_script("tw", {.ipv4 = {ip("192.0.2.9")}, .ipv6 = {ip("::1")}}),
              "add element inet tw whitelist4 { 192.0.2.9 }\n"
              "add element inet tw whitelist6 { ::1 }\n");
}

}  // namespace
}  // namespace tarnwick::netfilter
