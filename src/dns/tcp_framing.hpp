#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace tarnwick::dns {

// DNS over TCP: every message behind a two-byte length, most significant byte first.
inline constexpr std::size_t kLargestFramed = 0xFFFF;

inline std::array<std::uint8_t, 2> length_prefix(std::size_t size) {
    return {static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)};
}

inline std::size_t prefixed_length(const std::array<std::uint8_t, 2>& prefix) {
    return std::size_t{prefix[0]} << 8 | prefix[1];
}

}  // namespace tarnwick::dns
