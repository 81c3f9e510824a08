/*
 * Decodes DNS wire data into a Message that points into the caller's bytes, and converts the
 * header flags word both ways. try_parse walks the header, then each question, then every record
 * in wire order, checking names with detail::walk_name and every length against the buffer. The
 * first failure becomes a ParseError carrying the offset of the faulty part.
 */
#include "dns/message.hpp"

#include <array>
#include <cstring>
#include <fmt/format.h>

#include "common/error.hpp"

namespace tarnwick::dns {
namespace {

// No bound is checked here; every caller has already checked that the bytes it reads lie inside
// the span.
std::uint16_t read_u16(std::span<const std::uint8_t> bytes, std::size_t pos) {
    return static_cast<std::uint16_t>((bytes[pos] << 8) | bytes[pos + 1]);
}

std::uint32_t read_u32(std::span<const std::uint8_t> bytes, std::size_t pos) {
    return (std::uint32_t{bytes[pos]} << 24) | (std::uint32_t{bytes[pos + 1]} << 16) |
           (std::uint32_t{bytes[pos + 2]} << 8) | bytes[pos + 3];
}

// Checks the name at `pos` and moves `pos` past it.
bool skip_name(std::span<const std::uint8_t> wire, std::size_t& pos, ParseError& error) {
    // The visitor does nothing: only the walk's verdict and end offset are wanted. On failure
    // `pos` is still the name's start, so the error offset points at the name.
    const auto walk = detail::walk_name(wire, pos, [](std::span<const std::uint8_t>) {});
    if (walk.failure != NameFailure::None) {
        error = {ParseFailure::BadName, walk.failure, pos};
        return false;
    }
    pos = walk.end;
    return true;
}

}  // namespace

Header Header::from_flags(std::uint16_t id, std::uint16_t flags) {
    Header header;
    header.id = id;
    // Bit layout from the top: QR, four opcode bits, AA, TC, RD, RA, Z, AD, CD, four rcode bits.
    // For example, 0x8180 gives qr, rd and ra set, with opcode and rcode 0.
    header.qr = (flags & 0x8000) != 0;
    header.opcode = static_cast<std::uint8_t>((flags >> 11) & 0x0F);
    header.aa = (flags & 0x0400) != 0;
    header.tc = (flags & 0x0200) != 0;
    header.rd = (flags & 0x0100) != 0;
    header.ra = (flags & 0x0080) != 0;
    header.z = (flags & 0x0040) != 0;
    header.ad = (flags & 0x0020) != 0;
    header.cd = (flags & 0x0010) != 0;
    header.rcode = static_cast<std::uint8_t>(flags & 0x000F);
    return header;
}

std::uint16_t Header::flags() const {
    std::uint16_t flags = 0;
    flags |= qr ? 0x8000 : 0;
    // Opcode and rcode are masked to four bits so a larger value cannot spill into the
    // neighbouring flags; rcode 0x13 is written as 3.
    flags |= static_cast<std::uint16_t>((opcode & 0x0F) << 11);
    flags |= aa ? 0x0400 : 0;
    flags |= tc ? 0x0200 : 0;
    flags |= rd ? 0x0100 : 0;
    flags |= ra ? 0x0080 : 0;
    flags |= z ? 0x0040 : 0;
    flags |= ad ? 0x0020 : 0;
    flags |= cd ? 0x0010 : 0;
    flags |= static_cast<std::uint16_t>(rcode & 0x0F);
    return flags;
}

std::optional<IpAddress> ResourceRecord::address() const {
    // Any other data length gives nothing. try_parse already refuses non-empty A or AAAA data of a
    // wrong length, so on a parsed record this mostly leaves empty data.
    if (type == record_type::A && rdata.size() == 4) {
        std::array<std::uint8_t, 4> octets{};
        std::memcpy(octets.data(), rdata.data(), 4);
        return IpAddress::v4(octets);
    }
    if (type == record_type::AAAA && rdata.size() == 16) {
        std::array<std::uint8_t, 16> octets{};
        std::memcpy(octets.data(), rdata.data(), 16);
        return IpAddress::v6(octets);
    }
    return std::nullopt;
}

std::string ParseError::to_string() const {
    switch (failure) {
        case ParseFailure::None: return "dns message is valid";
        case ParseFailure::TooLong: return fmt::format("dns message is longer than {} bytes", kMaxMessageSize);
        case ParseFailure::TruncatedHeader: return "dns message is shorter than its 12-byte header";
        case ParseFailure::TruncatedQuestion:
            return fmt::format("dns message ends inside the question at offset {}", offset);
        case ParseFailure::TruncatedRecord:
            return fmt::format("dns message ends inside the resource record at offset {}", offset);
        case ParseFailure::BadName: return fmt::format("{} (name at offset {})", describe(name_failure), offset);
        case ParseFailure::BadAddressLength:
            return fmt::format("dns address record at offset {} has data of the wrong length", offset);
        case ParseFailure::DuplicateOpt: return fmt::format("dns message has a second OPT record at offset {}", offset);
    }
    return "dns message is invalid";
}

std::optional<Message> Message::try_parse(std::span<const std::uint8_t> wire, ParseError* error_out) {
    ParseError error;
    const auto fail = [&](ParseError e) -> std::optional<Message> {
        if (error_out != nullptr) {
            *error_out = e;
        }
        return std::nullopt;
    };
    // Checked first: with at most 65535 bytes, every offset fits the 16-bit start given to
    // NameView below.
    if (wire.size() > kMaxMessageSize) {
        return fail({ParseFailure::TooLong, NameFailure::None, 0});
    }
    if (wire.size() < kHeaderSize) {
        return fail({ParseFailure::TruncatedHeader, NameFailure::None, 0});
    }
    Message message;
    message.wire_ = wire;
    message.header_ = Header::from_flags(read_u16(wire, 0), read_u16(wire, 2));
    // These are the question, answer, authority and additional counts, in wire order. They are
    // trusted only as far as the bytes reach, so a large count on a short message fails at the
    // first entry that is cut short.
    const std::uint16_t counts[4] = {read_u16(wire, 4), read_u16(wire, 6), read_u16(wire, 8), read_u16(wire, 10)};

    std::size_t pos = kHeaderSize;
    for (std::uint16_t i = 0; i < counts[0]; ++i) {
        const std::size_t start = pos;
        if (!skip_name(wire, pos, error)) {
            return fail(error);
        }
        if (pos + 4 > wire.size()) {
            return fail({ParseFailure::TruncatedQuestion, NameFailure::None, start});
        }
        message.questions_.push_back(
            {NameView(wire, static_cast<std::uint16_t>(start)), read_u16(wire, pos), read_u16(wire, pos + 2)});
        pos += 4;
    }

    for (int section = 1; section < 4; ++section) {
        for (std::uint16_t i = 0; i < counts[section]; ++i) {
            const std::size_t start = pos;
            if (!skip_name(wire, pos, error)) {
                return fail(error);
            }
            // Type, class, TTL and data length take ten bytes. Data that runs past the end fails
            // at the next check, for example a length of 8 with 5 bytes left.
            if (pos + 10 > wire.size()) {
                return fail({ParseFailure::TruncatedRecord, NameFailure::None, start});
            }
            ResourceRecord record;
            record.name = NameView(wire, static_cast<std::uint16_t>(start));
            record.type = read_u16(wire, pos);
            record.klass = read_u16(wire, pos + 2);
            record.ttl = read_u32(wire, pos + 4);
            const std::size_t length = read_u16(wire, pos + 8);
            pos += 10;
            if (pos + length > wire.size()) {
                return fail({ParseFailure::TruncatedRecord, NameFailure::None, start});
            }
            record.rdata = wire.subspan(pos, length);
            pos += length;
            // Empty data passes for A and AAAA; address() then gives nothing.
            if (length != 0 && ((record.type == record_type::A && length != 4) ||
                                (record.type == record_type::AAAA && length != 16))) {
                return fail({ParseFailure::BadAddressLength, NameFailure::None, start});
            }
            // Only an OPT in the additional section is read as EDNS; one elsewhere stays a plain
            // record.
            if (section == 3 && record.type == record_type::OPT) {
                if (message.edns_) {
                    return fail({ParseFailure::DuplicateOpt, NameFailure::None, start});
                }
                // OPT reuses the record fields: the class carries the payload size, the TTL's top
                // byte the extended code, its next byte the version, and bit 15 the DO flag.
                message.edns_ = Edns{
                    .udp_payload_size = record.klass,
                    .extended_rcode = static_cast<std::uint8_t>(record.ttl >> 24),
                    .version = static_cast<std::uint8_t>(record.ttl >> 16),
                    .dnssec_ok = (record.ttl & 0x8000) != 0,
                    .options = record.rdata,
                };
            }
            // The OPT record also stays in the list, so additionals() still includes it.
            message.records_.push_back(record);
        }
        if (section == 1) {
            message.answer_end_ = message.records_.size();
        } else if (section == 2) {
            message.authority_end_ = message.records_.size();
        }
    }
    return message;
}

Message Message::parse(std::span<const std::uint8_t> wire) {
    ParseError error;
    auto message = try_parse(wire, &error);
    if (!message) {
        throw Error(error.to_string());
    }
    return std::move(*message);
}

std::uint16_t Message::response_code() const noexcept {
    // Extended bits sit above the header's four: extended 1 with header 0 gives 16. Without OPT,
    // only the header's code counts.
    const std::uint16_t upper = edns_ ? static_cast<std::uint16_t>(edns_->extended_rcode << 4) : 0;
    return static_cast<std::uint16_t>(upper | header_.rcode);
}

}  // namespace tarnwick::dns
