#pragma once

#include <boost/container/small_vector.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/ip_address.hpp"
#include "dns/name.hpp"

namespace tarnwick::dns {

inline constexpr std::size_t kMaxMessageSize = 65535;

namespace record_type {
inline constexpr std::uint16_t A = 1;
inline constexpr std::uint16_t NS = 2;
inline constexpr std::uint16_t CNAME = 5;
inline constexpr std::uint16_t SOA = 6;
inline constexpr std::uint16_t PTR = 12;
inline constexpr std::uint16_t MX = 15;
inline constexpr std::uint16_t TXT = 16;
inline constexpr std::uint16_t AAAA = 28;
inline constexpr std::uint16_t OPT = 41;
inline constexpr std::uint16_t ANY = 255;
}  // namespace record_type

namespace record_class {
inline constexpr std::uint16_t IN = 1;
inline constexpr std::uint16_t CH = 3;
inline constexpr std::uint16_t HS = 4;
inline constexpr std::uint16_t NONE = 254;
inline constexpr std::uint16_t ANY = 255;
}  // namespace record_class

namespace response_code {
inline constexpr std::uint16_t NoError = 0;
inline constexpr std::uint16_t FormErr = 1;
inline constexpr std::uint16_t ServFail = 2;
inline constexpr std::uint16_t NXDomain = 3;
inline constexpr std::uint16_t NotImp = 4;
inline constexpr std::uint16_t Refused = 5;
}  // namespace response_code

// The fixed 12-byte header without its four counts, which belong to the sections.
struct Header {
    std::uint16_t id = 0;
    bool qr = false;
    std::uint8_t opcode = 0;  // 4 bits
    bool aa = false;
    bool tc = false;
    bool rd = false;
    bool ra = false;
    bool z = false;
    bool ad = false;
    bool cd = false;
    std::uint8_t rcode = 0;  // the header's 4 bits only

    static Header from_flags(std::uint16_t id, std::uint16_t flags);
    std::uint16_t flags() const;

    friend bool operator==(const Header&, const Header&) = default;
};

struct Question {
    NameView name;
    std::uint16_t type = 0;
    std::uint16_t klass = 0;
};

struct ResourceRecord {
    NameView name;
    std::uint16_t type = 0;
    std::uint16_t klass = 0;
    std::uint32_t ttl = 0;
    std::span<const std::uint8_t> rdata;

    // The address of an A or AAAA record; nothing for other types and for records without data
    // (an empty data field, as in update messages).
    std::optional<IpAddress> address() const;
};

// What the OPT record of the additional section says.
struct Edns {
    std::uint16_t udp_payload_size = 0;  // the record's class
    std::uint8_t extended_rcode = 0;     // upper 8 bits of the 12-bit response code
    std::uint8_t version = 0;
    bool dnssec_ok = false;
    std::span<const std::uint8_t> options;
};

enum class ParseFailure : std::uint8_t {
    None,
    TooLong,
    TruncatedHeader,
    TruncatedQuestion,
    TruncatedRecord,
    BadName,
    BadAddressLength,
    DuplicateOpt,
};

struct ParseError {
    ParseFailure failure = ParseFailure::None;
    NameFailure name_failure = NameFailure::None;
    std::size_t offset = 0;  // where the faulty part begins

    std::string to_string() const;
};

// A parsed DNS message: the header and one entry per question and record, each pointing into the
// bytes it was parsed from. The caller keeps those bytes alive and unchanged while the message is
// used. Parsing checks every name and record length once and refuses any message that is cut short;
// bytes after the last record are ignored. Record data is not interpreted beyond A and AAAA lengths
// and the OPT record.
class Message {
public:
    static std::optional<Message> try_parse(std::span<const std::uint8_t> wire, ParseError* error = nullptr);
    // As try_parse, throwing Error with the failure's text.
    static Message parse(std::span<const std::uint8_t> wire);
    // A message would outlive a temporary buffer.
    static std::optional<Message> try_parse(std::vector<std::uint8_t>&&, ParseError* = nullptr) = delete;
    static Message parse(std::vector<std::uint8_t>&&) = delete;

    std::span<const std::uint8_t> wire() const noexcept { return wire_; }
    const Header& header() const noexcept { return header_; }

    std::span<const Question> questions() const noexcept { return {questions_.data(), questions_.size()}; }
    std::span<const ResourceRecord> answers() const noexcept { return records(0, answer_end_); }
    std::span<const ResourceRecord> authorities() const noexcept { return records(answer_end_, authority_end_); }
    std::span<const ResourceRecord> additionals() const noexcept { return records(authority_end_, records_.size()); }
    const std::optional<Edns>& edns() const noexcept { return edns_; }

    // The 12-bit response code: the header's 4 bits below the OPT record's extended bits.
    std::uint16_t response_code() const noexcept;

private:
    std::span<const ResourceRecord> records(std::size_t begin, std::size_t end) const noexcept {
        return {records_.data() + begin, end - begin};
    }

    std::span<const std::uint8_t> wire_;
    Header header_;
    boost::container::small_vector<Question, 2> questions_;
    boost::container::small_vector<ResourceRecord, 12> records_;
    std::size_t answer_end_ = 0;
    std::size_t authority_end_ = 0;
    std::optional<Edns> edns_;
};

}  // namespace tarnwick::dns
