// What the benchmarks that write nftables sets share: the sandbox check and the addresses they add.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "common/ip_address.hpp"

namespace tarnwick::bench {

// Inside scripts/sandbox only loopback exists; the host's own tables are never touched.
inline bool only_loopback() {
    for (const auto& link : std::filesystem::directory_iterator("/sys/class/net")) {
        if (link.path().filename() != "lo") {
            return false;
        }
    }
    return true;
}

// 198.18.0.0/15 is set aside for benchmarks, 2001:db8::/32 for documentation; nothing is sent.
inline IpAddress v4(std::uint32_t offset) { return IpAddress::v4(0xC6120000u + offset); }
inline IpAddress v6(std::uint16_t group, std::uint32_t value) {
    std::array<std::uint8_t, 16> bytes{0x20, 0x01, 0x0d, 0xb8};
    bytes[4] = static_cast<std::uint8_t>(group >> 8);
    bytes[5] = static_cast<std::uint8_t>(group);
    for (std::size_t i = 0; i < 4; ++i) {
        bytes[15 - i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
    return IpAddress::v6(bytes);
}

}  // namespace tarnwick::bench
