#pragma once

#include <cstdint>
#include <string>

#include "common/ip_address.hpp"

namespace tarnwick::networking {

// Everything of an app's namespace and of its part of the mark table follows from its slot, its
// 1-based position in the configuration; this is the one place that says how. Table, mark and
// priority are 32-bit.
inline constexpr std::uint32_t APP_TABLE_BASE = 1000;
inline constexpr std::uint32_t APP_MARK_BASE = 4096;
inline constexpr std::uint32_t APP_RULE_PRIORITY_BASE = 10000;

inline constexpr std::uint8_t kVethIpv4PrefixLen = 24;
inline constexpr std::uint8_t kVethIpv6PrefixLen = 64;

// "twns-3", "twh3", "twn3".
std::string namespace_name_for_slot(std::uint16_t slot);
std::string host_veth_for_slot(std::uint16_t slot);
std::string namespace_veth_for_slot(std::uint16_t slot);

// 10.200.(slot mod 256).1 and .2.
IpAddress host_ipv4_for_slot(std::uint16_t slot);
IpAddress namespace_ipv4_for_slot(std::uint16_t slot);
// fd00:c7:<slot>::1 and ::2, the slot being the third 16-bit group (slot 10 gives fd00:c7:a::1).
IpAddress host_ipv6_for_slot(std::uint16_t slot);
IpAddress namespace_ipv6_for_slot(std::uint16_t slot);

constexpr std::uint32_t app_table_for_slot(std::uint16_t slot) { return APP_TABLE_BASE + slot; }
constexpr std::uint32_t app_mark_for_slot(std::uint16_t slot) { return APP_MARK_BASE + slot; }
constexpr std::uint32_t app_rule_priority_for_slot(std::uint16_t slot) { return APP_RULE_PRIORITY_BASE + slot; }

// The app's nftables address sets: "dst4_3" and "dst6_3".
std::string ipv4_set_for_slot(std::uint16_t slot);
std::string ipv6_set_for_slot(std::uint16_t slot);

}  // namespace tarnwick::networking
