/*
 * Builds a DNS message in one growing buffer: the constructor writes the header with zero counts,
 * each add appends an entry and bumps its count, and finish patches the counts in. write_name
 * compresses a name by hashing every suffix and looking for earlier suffixes with that hash in
 * suffixes_. It confirms a candidate against the bytes already written and ends the name with a
 * pointer to it.
 */
#include "dns/message_builder.hpp"

#include <algorithm>
#include <array>

#include "common/error.hpp"

namespace tarnwick::dns {
namespace {

// A compression pointer holds a 14-bit offset, so only suffixes starting at or below this can be
// targets.
constexpr std::size_t kMaxPointerTarget = 0x3FFF;
constexpr std::size_t kMaxLabels = kMaxNameLength / 2;

void put_u16(std::vector<std::uint8_t>& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    put_u16(out, static_cast<std::uint16_t>(value >> 16));
    put_u16(out, static_cast<std::uint16_t>(value));
}

// FNV-1a over the suffix's labels taken from the last one back, so that every suffix of a name is
// hashed in one pass: hashes[i] covers labels i..end.
void hash_suffixes(std::span<const std::span<const std::uint8_t>> labels, std::span<std::uint64_t> hashes) {
    std::uint64_t hash = 0xcbf29ce484222325ull;
    const auto mix = [&](std::uint8_t byte) {
        hash ^= byte;
        hash *= 0x100000001b3ull;
    };
    // Walks from the last label back: for a.b.c, hashes[2] covers c, hashes[1] covers b.c and
    // hashes[0] covers a.b.c. The length byte is mixed first, so the label "ab" and the labels "a"
    // "b" hash differently.
    for (std::size_t i = labels.size(); i-- > 0;) {
        mix(static_cast<std::uint8_t>(labels[i].size()));
        for (const std::uint8_t byte : labels[i]) {
            mix(byte);
        }
        hashes[i] = hash;
    }
}

}  // namespace

MessageBuilder::MessageBuilder(const Header& header) {
    out_.reserve(512);
    put_u16(out_, header.id);
    put_u16(out_, header.flags());
    // Pads to the header size; the eight count bytes stay zero until finish.
    out_.resize(kHeaderSize, 0);
}

void MessageBuilder::enter(Section section) {
    // Staying in one section is allowed; going back would put an entry under another section's
    // count.
    if (section < section_) {
        throw Error("dns message sections must be written in order");
    }
    section_ = section;
}

void MessageBuilder::check_size() const {
    if (out_.size() > kMaxMessageSize) {
        throw Error("dns message does not fit 65535 bytes");
    }
}

bool MessageBuilder::output_matches(std::uint16_t offset, std::span<const std::span<const std::uint8_t>> labels) const {
    std::size_t index = 0;
    bool same = true;
    // A hash match alone is not trusted: the earlier name is walked label by label and must equal
    // the suffix byte for byte, with the same label count.
    detail::walk_name(out_, offset, [&](std::span<const std::uint8_t> label) {
        if (!same) {
            return;
        }
        if (index >= labels.size() || !std::ranges::equal(label, labels[index])) {
            same = false;
            return;
        }
        ++index;
    });
    return same && index == labels.size();
}

void MessageBuilder::write_name(const NameView& name) {
    std::array<std::span<const std::uint8_t>, kMaxLabels> storage;
    std::size_t count = 0;
    name.for_each_label([&](std::span<const std::uint8_t> label) {
        if (count < storage.size()) {
            storage[count++] = label;
        }
    });
    const std::span<const std::span<const std::uint8_t>> labels(storage.data(), count);
    std::array<std::uint64_t, kMaxLabels> hashes;
    hash_suffixes(labels, hashes);

    // The longest suffix already written wins; `first_shared` labels are written out before it.
    std::size_t first_shared = count;
    std::uint16_t pointer = 0;
    for (std::size_t i = 0; i < count && first_shared == count; ++i) {
        const auto suffix = labels.subspan(i);
        const auto found = suffixes_.find(hashes[i]);
        if (found == suffixes_.end()) {
            continue;
        }
        for (const Suffix& known : found->second) {
            if (known.labels == suffix.size() && output_matches(known.offset, suffix)) {
                first_shared = i;
                pointer = known.offset;
                break;
            }
        }
    }

    for (std::size_t i = 0; i < first_shared; ++i) {
        const std::size_t offset = out_.size();
        // Suffixes past the pointer limit are written but not recorded.
        if (offset <= kMaxPointerTarget) {
            auto& same_hash = suffixes_[hashes[i]];
            if (same_hash.size() < same_hash.capacity()) {
                // count - i is the label count of the suffix starting here.
                same_hash.push_back({static_cast<std::uint16_t>(offset), static_cast<std::uint16_t>(count - i)});
            }
        }
        out_.push_back(static_cast<std::uint8_t>(labels[i].size()));
        out_.insert(out_.end(), labels[i].begin(), labels[i].end());
    }
    if (first_shared < count) {
        // The two top bits set mark a pointer; the offset fills the low 14 bits.
        put_u16(out_, static_cast<std::uint16_t>(0xC000 | pointer));
    } else {
        out_.push_back(0);
    }
    check_size();
}

void MessageBuilder::add_question(const NameView& name, std::uint16_t type, std::uint16_t klass) {
    enter(Section::Question);
    write_name(name);
    put_u16(out_, type);
    put_u16(out_, klass);
    check_size();
    ++counts_[0];
}

void MessageBuilder::add_record(Section section, const NameView& name, std::uint16_t type, std::uint16_t klass,
                                std::uint32_t ttl, std::span<const std::uint8_t> rdata) {
    if (section == Section::Question) {
        throw Error("dns question written as a resource record");
    }
    enter(section);
    // The data length is written in 16 bits; rejecting a larger span first keeps the cast exact.
    if (rdata.size() > kMaxMessageSize) {
        throw Error("dns message does not fit 65535 bytes");
    }
    write_name(name);
    put_u16(out_, type);
    put_u16(out_, klass);
    put_u32(out_, ttl);
    put_u16(out_, static_cast<std::uint16_t>(rdata.size()));
    out_.insert(out_.end(), rdata.begin(), rdata.end());
    check_size();
    // Section values 1 to 3 index the answer, authority and additional counts; 0 is the question
    // count.
    ++counts_[static_cast<std::size_t>(section)];
}

std::vector<std::uint8_t> MessageBuilder::finish() && {
    // Counts go big-endian into bytes 4 to 11, in section order.
    for (std::size_t i = 0; i < 4; ++i) {
        out_[4 + 2 * i] = static_cast<std::uint8_t>(counts_[i] >> 8);
        out_[5 + 2 * i] = static_cast<std::uint8_t>(counts_[i]);
    }
    return std::move(out_);
}

}  // namespace tarnwick::dns
