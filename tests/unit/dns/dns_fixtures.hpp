/*
 * Builds DNS messages for the tests. It converts hex text to bytes and back, keeps captured query
 * and answer pairs as hex, and lays out whole synthetic messages. Rr holds one record's owner,
 * type, rdata, TTL and class, and small constructors fill it for the common record types. Layout
 * gathers a header, questions and the three record sections, and encode passes them to
 * MessageBuilder in wire order. query and answer are shortcuts over encode, and ips turns address
 * texts into IpAddress values for comparison with logged records.
 */
#pragma once

// Messages for the DNS tests: answers captured from dnsmasq 2.90 and a small builder for
// synthetic ones.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/ip_address.hpp"
#include "dns/message.hpp"
#include "dns/message_builder.hpp"
#include "dns/name.hpp"

namespace tarnwick::dns::testing {

// Reads two characters per byte, high nibble first, so "c0" gives 0xC0; an odd trailing character
// is dropped. The input is expected to hold hex digits only.
inline std::vector<std::uint8_t> from_hex(std::string_view hex) {
    std::vector<std::uint8_t> bytes;
    const auto nibble = [](char c) -> std::uint8_t {
        // Digits map by subtracting '0'; OR-ing with 0x20 folds 'A' to 'F' onto 'a' to 'f', so 'B'
        // and 'b' both give 11.
        return static_cast<std::uint8_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    };
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<std::uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
    }
    return bytes;
}

// Lowercase, two digits per byte, so 0xC0 becomes "c0"; from_hex reads it back.
inline std::string to_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (const auto byte : bytes) {
        out.push_back(kDigits[byte >> 4]);
        out.push_back(kDigits[byte & 0x0F]);
    }
    return out;
}

// A query and dnsmasq's answer to it, as received over UDP on loopback. dnsmasq ran with
// --address=/x.test/192.0.2.7 --address=/x.test/2001:db8::7 --address=/nx.test/
// --host-record=target.test,192.0.2.9 --host-record=target.test,192.0.2.10
// --host-record=target.test,2001:db8::9 --cname=Alias.test,target.test.
struct Capture {
    // Both query and answer are hex text meant for from_hex.
    std::string_view name;
    std::string_view query;
    std::string_view answer;
};

inline constexpr Capture kCaptures[] = {
    {"A www.x.test", "11110100000100000000000003777777017804746573740000010001",
     "11118580000100010000000003777777017804746573740000010001c00c00010001000000000004c0000207"},
    {"AAAA www.x.test with EDNS", "222201000001000000000001037777770178047465737400001c000100002904d0000000000000",
     "222285800001000100000001037777770178047465737400001c0001c00c001c000100000000001020010db8000000000000000"
     "0000000"
     "0700002904d0000000000000"},
    {"A alias.test through a CNAME, with EDNS",
     "33330100000100000000000105616c6961730474657374000001000100002904d0000000000000",
     "33338580000100030000000105616c69617304746573740000010001c00c0005000100000000000d06746172676574047465737"
     "40"
     "0c02800010001000000000004c0000209c02800010001000000000004c000020a00002904d0000000000000"},
    {"A a.nx.test, NXDomain", "4444010000010000000000000161026e7804746573740000010001",
     "4444818300010000000000000161026e7804746573740000010001"},
    {"MX www.x.test, Refused", "555501000001000000000000037777770178047465737400000f0001",
     "555581850001000000000000037777770178047465737400000f0001"},
    {"ANY target.test", "6666010000010000000000000674617267657404746573740000ff0001",
     "6666858000010003000000000674617267657404746573740000ff0001c00c00010001000000000004c000020ac00c000100010"
     "000"
     "00000004c0000209c00c001c000100000000001020010db8000000000000000000000009"},
};

// The address's octets, used directly as A or AAAA rdata.
inline std::vector<std::uint8_t> address_bytes(std::string_view text) {
    const auto address = IpAddress::from_str(text);
    return {address.octets().begin(), address.octets().end()};
}

// A record to encode; the type A, TTL 60 and class IN defaults hold unless a constructor or case
// sets them.
struct Rr {
    std::string name;
    std::uint16_t type = record_type::A;
    std::vector<std::uint8_t> rdata;
    std::uint32_t ttl = 60;
    std::uint16_t klass = record_class::IN;
};

inline Rr a_record(std::string name, std::string_view address) {
    // Leaves ttl and klass at their defaults of 60 and IN.
    return {std::move(name), record_type::A, address_bytes(address)};
}

inline Rr aaaa_record(std::string name, std::string_view address) {
    return {std::move(name), record_type::AAAA, address_bytes(address)};
}

inline Rr cname_record(std::string name, std::string_view target) {
    // CNAME rdata is the target name in wire form.
    const auto wire = WireName::from_text(target);
    return {std::move(name), record_type::CNAME, {wire.bytes().begin(), wire.bytes().end()}};
}

// An SOA record: its two names, then serial, refresh, retry, expire and `minimum`.
inline Rr soa_record(std::string zone, std::uint32_t ttl, std::uint32_t minimum) {
    std::vector<std::uint8_t> rdata;
    for (const auto* name : {"ns.", "hostmaster."}) {
        // `name + zone` joins a C string and a std::string, so "ns." + "life.test." gives
        // "ns.life.test.".
        const auto wire = WireName::from_text(name + zone);
        rdata.insert(rdata.end(), wire.bytes().begin(), wire.bytes().end());
    }
    for (const std::uint32_t field :
         {std::uint32_t{2024010101}, std::uint32_t{7200}, std::uint32_t{900}, std::uint32_t{1209600}, minimum}) {
        // Each 32-bit field is written big-endian with shifts 24, 16, 8 and 0, so a minimum of 60
        // becomes 00 00 00 3c.
        for (int shift = 24; shift >= 0; shift -= 8) {
            rdata.push_back(static_cast<std::uint8_t>(field >> shift));
        }
    }
    // The zone is the owner, and the record's own TTL is separate from the MINIMUM inside the
    // rdata.
    return {std::move(zone), record_type::SOA, std::move(rdata), ttl};
}

// The OPT record: payload size in the class, the extended response code in the TTL's top byte.
inline Rr opt_record(std::uint16_t payload = 1232, std::uint8_t extended_rcode = 0) {
    // The owner is the root; extended_rcode 1 gives a TTL field of 0x01000000, and the class slot
    // carries the payload size.
    return {".", record_type::OPT, {}, std::uint32_t{extended_rcode} << 24, payload};
}

struct Layout {
    // Default header: id 0x1234 with rd set.
    Header header{.id = 0x1234, .rd = true};
    // Each question is a name in text form and a type; encode gives every one class IN.
    std::vector<std::pair<std::string, std::uint16_t>> questions;
    std::vector<Rr> answers;
    std::vector<Rr> authorities;
    std::vector<Rr> additionals;
};

inline std::vector<std::uint8_t> encode(const Layout& layout) {
    MessageBuilder builder(layout.header);
    for (const auto& [name, type] : layout.questions) {
        builder.add_question(WireName::from_text(name).view(), type, record_class::IN);
    }
    // Adds records in section order, each with its own owner, type, class, TTL and rdata.
    const auto add = [&](Section section, const std::vector<Rr>& records) {
        for (const auto& rr : records) {
            const auto owner = WireName::from_text(rr.name);
            builder.add_record(section, owner.view(), rr.type, rr.klass, rr.ttl, rr.rdata);
        }
    };
    add(Section::Answer, layout.answers);
    add(Section::Authority, layout.authorities);
    add(Section::Additional, layout.additionals);
    // finish is called on the builder as an rvalue, so the builder is not used after it.
    return std::move(builder).finish();
}

// A query with one question.
inline std::vector<std::uint8_t> query(std::string name, std::uint16_t type) {
    // The header keeps Layout's default id 0x1234 and rd.
    return encode({.questions = {{std::move(name), type}}});
}

// An answer from an upstream to a query for `name`.
inline std::vector<std::uint8_t> answer(std::string name, std::uint16_t type, std::uint8_t rcode,
                                        std::vector<Rr> records) {
    // Marks the message as a response with recursion desired and available, carrying the given
    // rcode.
    return encode({.header = {.id = 0x1234, .qr = true, .rd = true, .ra = true, .rcode = rcode},
                   .questions = {{std::move(name), type}},
                   .answers = std::move(records)});
}

// Addresses from their texts, in order.
inline std::vector<IpAddress> ips(std::initializer_list<std::string_view> texts) {
    // The order is kept, so comparisons with logged record lists depend on it.
    std::vector<IpAddress> out;
    for (const auto text : texts) {
        out.push_back(IpAddress::from_str(text));
    }
    return out;
}

}  // namespace tarnwick::dns::testing
