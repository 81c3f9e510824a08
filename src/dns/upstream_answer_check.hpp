#pragma once

#include <cstdint>
#include <span>

namespace tarnwick::dns {

inline constexpr std::size_t kUpstreamAnswerLimit = 4096;

// Whether bytes from an upstream can be the answer to the request with `request_id`: at least a
// whole header, the same id, and the response bit set. Anything else is not looked at further, so a
// stray or forged datagram never reaches the client, the cache or the routing state.
bool answers_request(std::span<const std::uint8_t> answer, std::uint16_t request_id) noexcept;

// The id in the first two bytes of a message; the caller has checked there are two.
inline std::uint16_t message_id(std::span<const std::uint8_t> message) noexcept {
    return static_cast<std::uint16_t>(message[0] << 8 | message[1]);
}

}  // namespace tarnwick::dns
