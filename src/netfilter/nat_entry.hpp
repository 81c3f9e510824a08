#pragma once

#include <string>

#include "common/ip_address.hpp"

namespace tarnwick::netfilter {

// One started namespace as the NAT tables and the iptables rules see it.
struct NamespaceNatEntry {
    std::string host_veth;
    IpAddress ns_ipv6;
    IpAddress ns_ipv4;

    friend bool operator==(const NamespaceNatEntry&, const NamespaceNatEntry&) = default;
};

}  // namespace tarnwick::netfilter
