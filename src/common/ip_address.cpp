/*
 * Builds addresses from octets, a host-order integer or text, and turns them back into text or
 * masks them to a prefix. Every address keeps a 16-byte array; IPv4 fills only the first four
 * bytes and leaves the rest zero, so the defaulted comparison, which looks at the whole array,
 * orders IPv4 addresses by their four octets alone. Parsing goes through inet_pton, while
 * to_string builds the shortest IPv6 form itself.
 */
#include "common/ip_address.hpp"

#include <arpa/inet.h>
#include <cstring>
#include <fmt/format.h>

#include "common/error.hpp"

namespace tarnwick {

IpAddress IpAddress::v4(const std::array<std::uint8_t, 4>& octets) {
    IpAddress address;
    address.family_ = Family::V4;
    std::memcpy(address.bytes_.data(), octets.data(), 4);
    return address;
}

// The top byte comes first: 0xC0A80001 gives 192.168.0.1.
IpAddress IpAddress::v4(std::uint32_t host_order) {
    return v4({static_cast<std::uint8_t>(host_order >> 24), static_cast<std::uint8_t>(host_order >> 16),
               static_cast<std::uint8_t>(host_order >> 8), static_cast<std::uint8_t>(host_order)});
}

IpAddress IpAddress::v6(const std::array<std::uint8_t, 16>& octets) {
    IpAddress address;
    address.family_ = Family::V6;
    address.bytes_ = octets;
    return address;
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
    // inet_pton wants a terminated string; the longest valid text is 45 characters.
    char buffer[64];
    // An embedded NUL is refused because inet_pton would stop at it and could accept only the part
    // before it.
    if (text.empty() || text.size() >= sizeof buffer || text.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
    // Any colon means IPv6, which also covers an IPv6 address with a dotted IPv4 tail.
    if (text.find(':') == std::string_view::npos) {
        std::array<std::uint8_t, 4> octets{};
        if (::inet_pton(AF_INET, buffer, octets.data()) == 1) {
            return v4(octets);
        }
        return std::nullopt;
    }
    std::array<std::uint8_t, 16> octets{};
    if (::inet_pton(AF_INET6, buffer, octets.data()) == 1) {
        return v6(octets);
    }
    return std::nullopt;
}

IpAddress IpAddress::from_str(std::string_view text) {
    if (auto address = parse(text)) {
        return *address;
    }
    throw Error("invalid IP address syntax");
}

std::uint32_t IpAddress::v4_host_order() const noexcept {
    return (std::uint32_t{bytes_[0]} << 24) | (std::uint32_t{bytes_[1]} << 16) | (std::uint32_t{bytes_[2]} << 8) |
           std::uint32_t{bytes_[3]};
}

IpAddress IpAddress::masked(std::uint8_t prefix) const noexcept {
    IpAddress result = *this;
    const std::size_t length = octets().size();
    for (std::size_t i = 0; i < length; ++i) {
        const std::size_t first_bit = i * 8;
        if (first_bit >= prefix) {
            result.bytes_[i] = 0;
        } else if (first_bit + 8 > prefix) {
            const auto keep = static_cast<unsigned>(prefix - first_bit);
            result.bytes_[i] &= static_cast<std::uint8_t>(0xFFu << (8 - keep));
        }
    }
    return result;
}

std::string IpAddress::to_string() const {
    if (is_v4()) {
        return fmt::format("{}.{}.{}.{}", bytes_[0], bytes_[1], bytes_[2], bytes_[3]);
    }
    std::array<std::uint16_t, 8> groups{};
    for (std::size_t i = 0; i < 8; ++i) {
        groups[i] = static_cast<std::uint16_t>((bytes_[2 * i] << 8) | bytes_[2 * i + 1]);
    }
    const bool v4_mapped =
        groups[0] == 0 && groups[1] == 0 && groups[2] == 0 && groups[3] == 0 && groups[4] == 0 && groups[5] == 0xFFFF;
    if (v4_mapped) {
        return fmt::format("::ffff:{}.{}.{}.{}", bytes_[12], bytes_[13], bytes_[14], bytes_[15]);
    }
    // The first longest run of two or more zero groups becomes "::".
    std::size_t best_start = 8;
    std::size_t best_length = 1;
    for (std::size_t i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && groups[j] == 0) {
            ++j;
        }
        // The strict comparison keeps the first of equally long runs, and starting best_length at
        // 1 leaves a lone zero group written as 0.
        if (j - i > best_length) {
            best_start = i;
            best_length = j - i;
        }
        i = j;
    }
    std::string out;
    for (std::size_t i = 0; i < 8; ++i) {
        // For 2001:db8:0:0:1:0:0:1 the run at group 2 is chosen and the loop jumps to group 4;
        // since out then ends in ':', no separator is added, giving 2001:db8::1:0:0:1, while all
        // zeros give ::.
        if (i == best_start) {
            out += "::";
            i += best_length - 1;
            continue;
        }
        if (!out.empty() && out.back() != ':') {
            out += ':';
        }
        fmt::format_to(std::back_inserter(out), "{:x}", groups[i]);
    }
    return out;
}

}  // namespace tarnwick
