#pragma once

#include <span>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "netfilter/nat_entry.hpp"
#include "netfilter/routing_sets.hpp"

namespace tarnwick::netfilter {

// nft's quoted strings know no escapes of their own; names are escaped as the tables expect them
// (backslashes doubled, then a backslash before each double quote). Validation keeps quotes and line
// feeds out of interface names in the first place.
std::string escape_nft_string(std::string_view name);

// The IPv4 and IPv6 filter and NAT tables for the started namespaces.
std::string build_nft_nat_script(std::string_view table, std::span<const NamespaceNatEntry> entries,
                                 const config::GatewayConfig& gateway);
std::string build_nft_nat6_script(std::string_view table, std::span<const NamespaceNatEntry> entries,
                                  const config::GatewayConfig& gateway);

// The whole mark table, replaced in one transaction.
std::string build_nft_mark_script(std::string_view table, std::span<const RoutingEntry> entries,
                                  const RoutingWhitelist& whitelist, const config::GatewayConfig& gateway);

// "add element inet T S { a, b }\n" for `addresses`; nothing when there are none.
void append_element_line(std::string& out, std::string_view table, std::string_view set,
                         std::span<const IpAddress> addresses);

// Elements that DNS answers add to the apps' and the whitelist's sets; empty when nothing is added.
std::string build_nft_add_elements_script(std::string_view table, std::span<const RoutingDelta> deltas);
std::string build_nft_add_whitelist_elements_script(std::string_view table, const WhitelistDelta& delta);

}  // namespace tarnwick::netfilter
