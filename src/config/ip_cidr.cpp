/*
 * Parses an address/prefix text into a network whose host bits are zeroed, and tests addresses for
 * membership by masking them to the same prefix.
 */
#include "config/ip_cidr.hpp"

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/text.hpp"

namespace tarnwick::config {

IpCidr IpCidr::from_str(std::string_view s) {
    const auto slash = s.find('/');
    if (slash == std::string_view::npos) {
        throw Error(fmt::format("CIDR must contain prefix length: {}", s));
    }
    const IpAddress address = with_context(fmt::format("invalid CIDR address: {}", s),
                                           [&] { return IpAddress::from_str(s.substr(0, slash)); });
    const auto prefix = with_context(fmt::format("invalid CIDR prefix: {}", s),
                                     [&] { return text::parse_unsigned<std::uint8_t>(s.substr(slash + 1)); });
    if (address.is_v4() && prefix > 32) {
        throw Error(fmt::format("IPv4 CIDR prefix must be <= 32: {}", s));
    }
    if (address.is_v6() && prefix > 128) {
        throw Error(fmt::format("IPv6 CIDR prefix must be <= 128: {}", s));
    }
    return IpCidr{address.masked(prefix), prefix};
}

std::string IpCidr::to_string() const { return fmt::format("{}/{}", addr.to_string(), prefix); }

bool IpCidr::contains(const IpAddress& address) const noexcept {
    // An address of the other family is never contained, even by a /0 network.
    return address.family() == addr.family() && address.masked(prefix) == addr;
}

}  // namespace tarnwick::config
