/*
 * Turns single addresses and CIDR networks into a map of disjoint first-to-last ranges, then
 * answers whether an address is covered either by one of those ranges or by an address added one
 * by one since. The constructor sorts and merges once, so covers needs only a map lookup and one
 * neighbour check.
 */
#include "netfilter/set_picture.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <utility>
#include <vector>

namespace tarnwick::netfilter {

IpAddress last_address(const config::IpCidr& network) {
    const auto octets = network.addr.octets();
    std::array<std::uint8_t, 16> bytes{};
    std::copy(octets.begin(), octets.end(), bytes.begin());
    for (std::size_t i = 0; i < octets.size(); ++i) {
        const std::size_t first_bit = i * 8;
        if (first_bit >= network.prefix) {
            bytes[i] = 0xFF;
        } else if (first_bit + 8 > network.prefix) {
            bytes[i] |= static_cast<std::uint8_t>(0xFFu >> (network.prefix - first_bit));
        }
    }
    if (network.addr.is_v4()) {
        return IpAddress::v4(std::array<std::uint8_t, 4>{bytes[0], bytes[1], bytes[2], bytes[3]});
    }
    return IpAddress::v6(bytes);
}

SetPicture::SetPicture(std::span<const IpAddress> addresses, std::span<const config::IpCidr> networks) {
    std::vector<std::pair<IpAddress, IpAddress>> spans;
    spans.reserve(addresses.size() + networks.size());
    std::transform(addresses.begin(), addresses.end(), std::back_inserter(spans),
                   [](const IpAddress& address) { return std::pair(address, address); });
    std::transform(networks.begin(), networks.end(), std::back_inserter(spans),
                   [](const config::IpCidr& network) { return std::pair(network.addr, last_address(network)); });
    std::sort(spans.begin(), spans.end());
    // Overlaps merged, so the one range that starts at or before an address is the only candidate.
    for (const auto& [first, last] : spans) {
        if (!ranges_.empty()) {
            auto& previous = std::prev(ranges_.end())->second;
            if (first.family() == previous.family() && first <= previous) {
                // The maximum keeps a span that lies inside the previous range from shrinking it.
                previous = std::max(previous, last);
                continue;
            }
        }
        ranges_.emplace(first, last);
    }
}

bool SetPicture::covers(const IpAddress& address) const {
    if (added_.contains(address)) {
        return true;
    }
    const auto after = ranges_.upper_bound(address);
    if (after == ranges_.begin()) {
        return false;
    }
    const auto& [first, last] = *std::prev(after);
    // The range found may be of the other family, hence the check.
    return first.family() == address.family() && address <= last;
}

}  // namespace tarnwick::netfilter
