#pragma once

#include <cstdint>
#include <vector>

#include "dns/message.hpp"

namespace tarnwick::dns {

// The header of an answer the daemon builds itself: the request's id, opcode and RD, QR and RA set,
// every other flag clear, and the given response code.
Header local_answer_header(const Header& request, std::uint8_t rcode);

// SERVFAIL repeating every question of the request as received, without records or EDNS. Throws
// "cannot encode SERVFAIL response" over the encoder's error, and also when the answer would be
// longer than the request.
std::vector<std::uint8_t> build_servfail_response(const Message& request);

}  // namespace tarnwick::dns
