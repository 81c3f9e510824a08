#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "dns/answer_ttl.hpp"
#include "dns/message.hpp"
#include "dns/message_rules.hpp"

namespace tarnwick::dns {

// What a hit needs of a stored answer, taken from it once when it is stored, so that a hit parses
// nothing: where its TTL fields and the addresses the inspection reads are, its response code and
// how long its records allow it to live. Bytes that are no DNS message keep the parser's error,
// which every hit throws as rewrite_response_id would.
class AnswerLayout {
public:
    // Parses `answer`.
    explicit AnswerLayout(std::span<const std::uint8_t> answer);
    explicit AnswerLayout(const Message& answer);

    bool is_message() const noexcept { return failure_.failure == ParseFailure::None; }
    // answer_lifetime of the answer; bytes that are no message keep `upper_bound`.
    std::uint32_t lifetime(std::uint64_t upper_bound) const noexcept;
    // rewrite_response_id of `stored`, the bytes this layout was taken from.
    std::vector<std::uint8_t> rewrite(std::span<const std::uint8_t> stored, std::uint16_t id,
                                      std::uint64_t age_secs) const;
    // answer_facts of the message in `stored`; none for bytes that are no message.
    AnswerFacts facts(std::span<const std::uint8_t> stored) const;
    // What it holds beyond its own size.
    std::size_t heap_bytes() const noexcept { return offsets_.capacity() * sizeof(std::uint16_t); }

private:
    // The TTL fields, then the data of the A records, then of the AAAA records; each address once,
    // in the order of the addresses.
    std::vector<std::uint16_t> offsets_;
    std::uint16_t a_begin_ = 0;
    std::uint16_t aaaa_begin_ = 0;
    std::uint16_t response_code_ = 0;
    std::uint32_t lifetime_ = kMaxTtl;
    ParseError failure_;  // None for a message
};

// An answer as stored, the instant at which its TTLs were as its bytes say, and its layout. Shared,
// and never changed once stored.
struct StoredAnswer {
    StoredAnswer(std::vector<std::uint8_t> answer, std::chrono::steady_clock::time_point at)
        : bytes(std::move(answer)), stored_at(at), layout(bytes) {}
    // With the layout taken from these bytes before.
    StoredAnswer(std::vector<std::uint8_t> answer, AnswerLayout taken, std::chrono::steady_clock::time_point at)
        : bytes(std::move(answer)), stored_at(at), layout(std::move(taken)) {}

    // The answer as a query with `id` gets it `age_secs` after it was stored.
    std::vector<std::uint8_t> answer_for(std::uint16_t id, std::uint64_t age_secs) const {
        return layout.rewrite(bytes, id, age_secs);
    }

    std::vector<std::uint8_t> bytes;
    std::chrono::steady_clock::time_point stored_at;
    AnswerLayout layout;
};
using CachedAnswer = std::shared_ptr<const StoredAnswer>;

}  // namespace tarnwick::dns
