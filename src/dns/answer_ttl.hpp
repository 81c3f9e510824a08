#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "dns/message.hpp"

namespace tarnwick::dns {

// The largest TTL a record can mean; one with the top bit set means 0.
inline constexpr std::uint32_t kMaxTtl = 0x7FFF'FFFF;

// A TTL as it counts: one with the top bit set is 0.
constexpr std::uint32_t effective_ttl(std::uint32_t ttl) noexcept { return ttl > kMaxTtl ? 0 : ttl; }

// How long an answer may be kept, in seconds: the smallest of `upper_bound`, the TTL of every record
// of the answer and authority sections except OPT, and the MINIMUM of every SOA in the authority
// section. An SOA too short to hold one counts as 0. Never more than the largest TTL.
std::uint32_t answer_lifetime(const Message& answer, std::uint64_t upper_bound) noexcept;
// The same for bytes; what does not parse says nothing, so it keeps `upper_bound`.
std::uint32_t answer_lifetime(std::span<const std::uint8_t> answer, std::uint64_t upper_bound) noexcept;

// Counts the TTL of every record except OPT down by `age_secs`, never below 0, in `wire`: the
// bytes `answer` was parsed from. A name that points into a TTL field (no encoder writes one) reads
// otherwise afterwards; only its own upstream's answer is touched by that.
void count_down_ttls(const Message& answer, std::span<std::uint8_t> wire, std::uint64_t age_secs) noexcept;

// Appends where count_down_ttls writes in `answer`: the offset of the TTL field of every record but
// OPT, from the start of its wire.
void append_ttl_fields(const Message& answer, std::vector<std::uint16_t>& offsets);
// The same countdown at offsets found before in these bytes, without a parse: each field is read
// before it is written, and no two fields overlap.
void count_down_ttls(std::span<const std::uint16_t> ttl_fields, std::span<std::uint8_t> wire,
                     std::uint64_t age_secs) noexcept;

}  // namespace tarnwick::dns
