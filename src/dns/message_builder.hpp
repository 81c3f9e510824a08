#pragma once

#include <boost/container/static_vector.hpp>
#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "dns/message.hpp"
#include "dns/name.hpp"

namespace tarnwick::dns {

enum class Section : std::uint8_t { Question, Answer, Authority, Additional };

// Encodes a new message section by section. Owner and question names are compressed against every
// name written before them, matching byte for byte, so the letter case of every name is kept.
// Record data is written as given; names inside it must not be compressed. Every add throws Error
// when the message would pass 65535 bytes or a section is added out of order.
class MessageBuilder {
public:
    explicit MessageBuilder(const Header& header);

    void add_question(const NameView& name, std::uint16_t type, std::uint16_t klass);
    void add_record(Section section, const NameView& name, std::uint16_t type, std::uint16_t klass, std::uint32_t ttl,
                    std::span<const std::uint8_t> rdata);

    // The encoded message with its four counts filled in.
    std::vector<std::uint8_t> finish() &&;

private:
    struct Suffix {
        std::uint16_t offset = 0;  // where the suffix starts in the output
        std::uint16_t labels = 0;
    };

    void enter(Section section);
    void write_name(const NameView& name);
    bool output_matches(std::uint16_t offset, std::span<const std::span<const std::uint8_t>> labels) const;
    void check_size() const;

    std::vector<std::uint8_t> out_;
    std::uint16_t counts_[4] = {0, 0, 0, 0};
    Section section_ = Section::Question;
    // Every suffix written so far that a pointer can reach, by the hash of its labels. An ordered
    // map and a few suffixes per hash keep the cost of a lookup logarithmic even for names crafted
    // to collide; a suffix past that bound is only not reused.
    std::map<std::uint64_t, boost::container::static_vector<Suffix, 4>> suffixes_;
};

}  // namespace tarnwick::dns
