/*
 * Computes how long a DNS answer may be cached and ages the TTLs inside its wire bytes.
 * answer_lifetime takes the minimum of upper_bound capped at kMaxTtl, every non-OPT answer and
 * authority TTL, and each authority SOA's MINIMUM. count_down_ttls either walks a parsed Message
 * and finds each TTL field from where its rdata sits, or reuses offsets collected earlier by
 * append_ttl_fields, so a cached answer can be aged without parsing again.
 */
#include "dns/answer_ttl.hpp"

#include <algorithm>

namespace tarnwick::dns {
namespace {

// SOA data ends in five 32-bit fields, MINIMUM last, after two names of at least one byte each.
constexpr std::size_t kSoaFixedPart = 20;
// Two one-byte names (both the root) plus 20 bytes: 22 is the shortest rdata an SOA can have.
constexpr std::size_t kSmallestSoa = 2 + kSoaFixedPart;
// A record's TTL sits before its data length, which sits right before its data.
constexpr std::size_t kTtlBeforeData = 6;

std::uint32_t read_u32(const std::uint8_t* at) noexcept {
    return std::uint32_t{at[0]} << 24 | std::uint32_t{at[1]} << 16 | std::uint32_t{at[2]} << 8 | at[3];
}

void write_u32(std::uint8_t* at, std::uint32_t value) noexcept {
    at[0] = static_cast<std::uint8_t>(value >> 24);
    at[1] = static_cast<std::uint8_t>(value >> 16);
    at[2] = static_cast<std::uint8_t>(value >> 8);
    at[3] = static_cast<std::uint8_t>(value);
}

std::uint32_t counted_down(std::uint32_t ttl, std::uint64_t age_secs) noexcept {
    // Saturates instead of wrapping: a TTL of 300 aged 400 seconds gives 0, and 300 aged 100 gives
    // 200.
    return age_secs >= ttl ? 0 : ttl - static_cast<std::uint32_t>(age_secs);
}

std::uint32_t soa_minimum(const ResourceRecord& soa) noexcept {
    if (soa.rdata.size() < kSmallestSoa) {
        return 0;
    }
    // MINIMUM is the last four bytes of the rdata, whatever the lengths of the names before it.
    return effective_ttl(read_u32(soa.rdata.data() + soa.rdata.size() - 4));
}

}  // namespace

std::uint32_t answer_lifetime(const Message& answer, std::uint64_t upper_bound) noexcept {
    std::uint32_t lifetime = static_cast<std::uint32_t>(std::min<std::uint64_t>(upper_bound, kMaxTtl));
    const auto take = [&](std::span<const ResourceRecord> records, bool authority) {
        for (const auto& record : records) {
            // An OPT record's TTL field holds EDNS flags, not a lifetime.
            if (record.type == record_type::OPT) {
                continue;
            }
            lifetime = std::min(lifetime, effective_ttl(record.ttl));
            if (authority && record.type == record_type::SOA) {
                lifetime = std::min(lifetime, soa_minimum(record));
            }
        }
    };
    take(answer.answers(), false);
    take(answer.authorities(), true);
    return lifetime;
}

std::uint32_t answer_lifetime(std::span<const std::uint8_t> answer, std::uint64_t upper_bound) noexcept {
    const auto message = Message::try_parse(answer);
    return message ? answer_lifetime(*message, upper_bound)
                   : static_cast<std::uint32_t>(std::min<std::uint64_t>(upper_bound, kMaxTtl));
}

void count_down_ttls(const Message& answer, std::span<std::uint8_t> wire, std::uint64_t age_secs) noexcept {
    const auto base = answer.wire().data();
    const auto count_down = [&](std::span<const ResourceRecord> records) {
        for (const auto& record : records) {
            if (record.type == record_type::OPT) {
                continue;
            }
            const std::uint32_t ttl = effective_ttl(record.ttl);
            // Nothing to write when the stored TTL is already in range and no time has passed; an
            // out-of-range TTL is rewritten as 0 even at age 0.
            if (ttl == record.ttl && age_secs == 0) {
                continue;
            }
            // rdata points into the parsed wire; its distance from that start, minus six, is the
            // TTL's offset, applied to wire, which must have the same layout.
            write_u32(wire.data() + (record.rdata.data() - base) - kTtlBeforeData, counted_down(ttl, age_secs));
        }
    };
    count_down(answer.answers());
    count_down(answer.authorities());
    count_down(answer.additionals());
}

void append_ttl_fields(const Message& answer, std::vector<std::uint16_t>& offsets) {
    const auto base = answer.wire().data();
    for (const auto section : {answer.answers(), answer.authorities(), answer.additionals()}) {
        for (const auto& record : section) {
            if (record.type != record_type::OPT) {
                const auto at = static_cast<std::size_t>(record.rdata.data() - base) - kTtlBeforeData;
                // A parsed message is at most 65535 bytes long.
                offsets.push_back(static_cast<std::uint16_t>(at));
            }
        }
    }
}

void count_down_ttls(std::span<const std::uint16_t> ttl_fields, std::span<std::uint8_t> wire,
                     std::uint64_t age_secs) noexcept {
    for (const auto offset : ttl_fields) {
        auto* at = wire.data() + offset;
        const std::uint32_t stored = read_u32(at);
        const std::uint32_t ttl = effective_ttl(stored);
        if (ttl != stored || age_secs != 0) {
            write_u32(at, counted_down(ttl, age_secs));
        }
    }
}

}  // namespace tarnwick::dns
