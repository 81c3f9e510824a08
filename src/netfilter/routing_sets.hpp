#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "common/ip_address.hpp"
#include "config/port_rule.hpp"

namespace tarnwick::netfilter {

// A destination network as the mark table writes it: address and prefix length.
using NetworkPrefix = std::pair<IpAddress, std::uint8_t>;

// One app's route set; list order is kept in the scripts.
struct RoutingEntry {
    std::vector<IpAddress> ipv4;
    std::vector<NetworkPrefix> ipv4_nets;
    std::vector<IpAddress> ipv6;
    std::vector<NetworkPrefix> ipv6_nets;
    std::vector<config::PortRule> ports;
    std::uint16_t slot = 0;

    friend bool operator==(const RoutingEntry&, const RoutingEntry&) = default;
};

// Destinations that are never marked.
struct RoutingWhitelist {
    std::vector<IpAddress> ipv4;
    std::vector<NetworkPrefix> ipv4_nets;
    std::vector<IpAddress> ipv6;
    std::vector<NetworkPrefix> ipv6_nets;
    std::vector<config::PortRule> ports;

    friend bool operator==(const RoutingWhitelist&, const RoutingWhitelist&) = default;
};

// Addresses that one DNS answer newly adds to one app's sets.
struct RoutingDelta {
    std::vector<IpAddress> ipv4;
    std::vector<IpAddress> ipv6;
    std::uint16_t slot = 0;

    friend bool operator==(const RoutingDelta&, const RoutingDelta&) = default;
};

// Addresses that one DNS answer newly adds to the whitelist sets.
struct WhitelistDelta {
    std::vector<IpAddress> ipv4;
    std::vector<IpAddress> ipv6;

    friend bool operator==(const WhitelistDelta&, const WhitelistDelta&) = default;
};

}  // namespace tarnwick::netfilter
