#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tarnwick {

// An IPv4 or IPv6 address as bytes in network order. IPv4 sorts before IPv6.
class IpAddress {
public:
    enum class Family : std::uint8_t { V4, V6 };

    IpAddress() = default;
    static IpAddress v4(const std::array<std::uint8_t, 4>& octets);
    static IpAddress v4(std::uint32_t host_order);
    static IpAddress v6(const std::array<std::uint8_t, 16>& octets);

    // Dotted decimal with four parts and no leading zeros, or the IPv6 text form (an IPv4 tail
    // allowed) without brackets or zone. No trimming.
    static std::optional<IpAddress> parse(std::string_view text);
    // As parse, failing with "invalid IP address syntax".
    static IpAddress from_str(std::string_view text);

    Family family() const noexcept { return family_; }
    bool is_v4() const noexcept { return family_ == Family::V4; }
    bool is_v6() const noexcept { return family_ == Family::V6; }
    std::size_t bit_length() const noexcept { return is_v4() ? 32 : 128; }

    // 4 bytes for IPv4, 16 for IPv6.
    std::span<const std::uint8_t> octets() const noexcept {
        return {bytes_.data(), is_v4() ? std::size_t{4} : std::size_t{16}};
    }
    std::uint32_t v4_host_order() const noexcept;

    // The first `prefix` bits kept, the others cleared.
    IpAddress masked(std::uint8_t prefix) const noexcept;

    // Dotted decimal, or RFC 5952 (dotted tail only for ::ffff:0:0/96).
    std::string to_string() const;

    friend auto operator<=>(const IpAddress&, const IpAddress&) = default;

private:
    Family family_ = Family::V4;
    std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace tarnwick
