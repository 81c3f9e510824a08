#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/ip_address.hpp"

namespace tarnwick::config {

// An IP network; the host bits of `addr` are always zero and `prefix` fits the family.
struct IpCidr {
    IpAddress addr;
    std::uint8_t prefix = 0;

    static IpCidr from_str(std::string_view s);
    std::string to_string() const;

    bool contains(const IpAddress& address) const noexcept;

    friend auto operator<=>(const IpCidr&, const IpCidr&) = default;
};

}  // namespace tarnwick::config
