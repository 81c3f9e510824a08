#pragma once

#include <cstdint>
#include <span>

#include "dns/message.hpp"

namespace tarnwick::dns {

inline constexpr std::size_t kUpstreamAnswerLimit = 4096;

// Whether bytes from an upstream can be the answer to `request`: at least a whole header, the same
// id, the response bit set, and the request's questions in order (each name the same but for ASCII
// letter case, the same type and class). A request without a question takes any answer. An answer
// without a question is taken only with an error code such as FORMERR or NOTIMP, which a server may
// send for a request it could not read; such an answer is never cacheable. Anything else is not
// looked at further, so a stray or forged datagram, or an answer to another question, never reaches
// the client, the cache or the routing state.
//
// The answer is not parsed: its question names are walked in place, compression pointers included.
// A name that cannot be walked is a mismatch.
bool answers_request(std::span<const std::uint8_t> answer, const Message& request) noexcept;

// The id in the first two bytes of a message; the caller has checked there are two.
inline std::uint16_t message_id(std::span<const std::uint8_t> message) noexcept {
    return static_cast<std::uint16_t>(message[0] << 8 | message[1]);
}

}  // namespace tarnwick::dns
