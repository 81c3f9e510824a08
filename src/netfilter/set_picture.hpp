#pragma once

#include <cstddef>
#include <map>
#include <set>
#include <span>

#include "common/ip_address.hpp"
#include "config/ip_cidr.hpp"

namespace tarnwick::netfilter {

// What one set of the mark table holds as far as its writer knows: the addresses and networks the
// last successful sync declared (nft may have merged them into ranges, which cover the same
// addresses) and the addresses added one by one since. An address it covers is in the kernel's set
// already; sending it again into an interval set would be refused as an overlap.
class SetPicture {
public:
    SetPicture() = default;
    SetPicture(std::span<const IpAddress> addresses, std::span<const config::IpCidr> networks);

    bool covers(const IpAddress& address) const;
    void add(const IpAddress& address) { added_.insert(address); }
    std::size_t added() const noexcept { return added_.size(); }

private:
    std::map<IpAddress, IpAddress> ranges_;  // first to last, disjoint
    std::set<IpAddress> added_;
};

// The last address of a network: its host bits all set.
IpAddress last_address(const config::IpCidr& network);

}  // namespace tarnwick::netfilter
