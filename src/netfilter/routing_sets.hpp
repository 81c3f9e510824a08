#pragma once

#include <cstdint>
#include <vector>

#include "common/ip_address.hpp"
#include "config/ip_cidr.hpp"
#include "config/port_rule.hpp"

namespace tarnwick::netfilter {

// The four destination lists of a route set: addresses and networks of each family, and port
// rules. List order is kept in the scripts.
struct DestinationLists {
    std::vector<IpAddress> ipv4;
    std::vector<config::IpCidr> ipv4_nets;
    std::vector<IpAddress> ipv6;
    std::vector<config::IpCidr> ipv6_nets;
    std::vector<config::PortRule> ports;

    friend bool operator==(const DestinationLists&, const DestinationLists&) = default;
};

// One app's route set.
struct RoutingEntry : DestinationLists {
    std::uint16_t slot = 0;

    friend bool operator==(const RoutingEntry&, const RoutingEntry&) = default;
};

// Destinations that are never marked.
using RoutingWhitelist = DestinationLists;

// Addresses that one DNS answer newly adds to a pair of sets.
struct AddressDelta {
    std::vector<IpAddress> ipv4;
    std::vector<IpAddress> ipv6;

    bool empty() const noexcept { return ipv4.empty() && ipv6.empty(); }

    friend bool operator==(const AddressDelta&, const AddressDelta&) = default;
};

// What one answer adds to one app's sets.
struct RoutingDelta : AddressDelta {
    std::uint16_t slot = 0;

    friend bool operator==(const RoutingDelta&, const RoutingDelta&) = default;
};

// What one answer adds to the whitelist sets.
using WhitelistDelta = AddressDelta;

}  // namespace tarnwick::netfilter
