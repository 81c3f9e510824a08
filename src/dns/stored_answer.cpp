/*
 * Reads a stored DNS answer once and keeps the byte offsets that a cache hit needs, so a hit
 * copies and patches bytes without parsing. offsets_ holds the TTL fields, then the A data, then
 * the AAAA data; a_begin_ and aaaa_begin_ mark where each run starts. rewrite() counts the TTLs
 * down and writes the new ID, and facts() reads the addresses back from those offsets. The offsets
 * count from the start of the wire bytes, so they hold only for the bytes the layout was taken
 * from.
 */
#include "dns/stored_answer.hpp"

#include <algorithm>
#include <array>
#include <boost/container/small_vector.hpp>
#include <cstring>
#include <utility>

namespace tarnwick::dns {
namespace {

// The answer section's addresses of one type with the offsets of their data, ascending by address
// and each once, as extract_a_records and extract_aaaa_records give them.
void append_addresses(const Message& answer, std::uint16_t type, std::vector<std::uint16_t>& offsets) {
    // Up to 8 addresses fit without a heap allocation.
    boost::container::small_vector<std::pair<IpAddress, std::uint16_t>, 8> found;
    for (const auto& record : answer.answers()) {
        if (record.type == type) {
            if (auto address = record.address()) {
                // The offset of the record's data is counted from the start of the message bytes.
                found.emplace_back(*address, static_cast<std::uint16_t>(record.rdata.data() - answer.wire().data()));
            }
        }
    }
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    const auto last =
        std::unique(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first == b.first; });
    for (auto at = found.begin(); at != last; ++at) {
        offsets.push_back(at->second);
    }
}

template <std::size_t N>
std::vector<IpAddress> addresses_at(std::span<const std::uint16_t> offsets, std::span<const std::uint8_t> stored) {
    std::vector<IpAddress> addresses;
    addresses.reserve(offsets.size());
    for (const auto offset : offsets) {
        std::array<std::uint8_t, N> octets{};
        // Copies N bytes from each offset: 4 for an A record, 16 for an AAAA record.
        std::memcpy(octets.data(), stored.data() + offset, N);
        if constexpr (N == 4) {
            addresses.push_back(IpAddress::v4(octets));
        } else {
            addresses.push_back(IpAddress::v6(octets));
        }
    }
    return addresses;
}

}  // namespace

AnswerLayout::AnswerLayout(std::span<const std::uint8_t> answer) {
    // When parsing fails, the parser's error stays in failure_ and is_message() is false; on
    // success, the layout built from the parsed message replaces this one.
    if (const auto message = Message::try_parse(answer, &failure_)) {
        *this = AnswerLayout(*message);
    }
}

AnswerLayout::AnswerLayout(const Message& answer)
    : response_code_(answer.response_code()), lifetime_(answer_lifetime(answer, kMaxTtl)) {
    append_ttl_fields(answer, offsets_);
    // Each boundary is the size of offsets_ between the appends, so the TTL, A and AAAA runs lie
    // back to back.
    a_begin_ = static_cast<std::uint16_t>(offsets_.size());
    append_addresses(answer, record_type::A, offsets_);
    aaaa_begin_ = static_cast<std::uint16_t>(offsets_.size());
    append_addresses(answer, record_type::AAAA, offsets_);
    // Trims spare capacity, so heap_bytes() counts only the offsets that are kept.
    offsets_.shrink_to_fit();
}

std::uint32_t AnswerLayout::lifetime(std::uint64_t upper_bound) const noexcept {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(upper_bound, lifetime_));
}

std::vector<std::uint8_t> AnswerLayout::rewrite(std::span<const std::uint8_t> stored, std::uint16_t id,
                                                std::uint64_t age_secs) const {
    if (!is_message()) {
        throw cached_response_error(failure_);
    }
    std::vector<std::uint8_t> answer(stored.begin(), stored.end());
    // Only the first a_begin_ offsets are TTL fields; the address offsets are left alone.
    count_down_ttls(std::span(offsets_).first(a_begin_), answer, age_secs);
    // The ID goes into the first two bytes, most significant first: 0x1234 becomes 0x12, 0x34.
    answer[0] = static_cast<std::uint8_t>(id >> 8);
    answer[1] = static_cast<std::uint8_t>(id);
    return answer;
}

AnswerFacts AnswerLayout::facts(std::span<const std::uint8_t> stored) const {
    if (!is_message()) {
        return {};
    }
    const std::span<const std::uint16_t> offsets(offsets_);
    // The A offsets run from a_begin_ up to aaaa_begin_; the AAAA offsets run to the end.
    return {response_code_, addresses_at<4>(offsets.subspan(a_begin_, aaaa_begin_ - a_begin_), stored),
            addresses_at<16>(offsets.subspan(aaaa_begin_), stored)};
}

}  // namespace tarnwick::dns
