#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/ip_address.hpp"
#include "common/log.hpp"
#include "common/socket_address.hpp"
#include "dns/message.hpp"

namespace tarnwick::dns {

inline constexpr std::string_view kCacheKeyPrefix = "tarnwick:dns:";

// The query's part of the log lines.
struct DnsQueryLog {
    std::string name;         // normalised first question name, or "<empty>"
    std::string record_type;  // its type text, or "<unknown>"

    friend bool operator==(const DnsQueryLog&, const DnsQueryLog&) = default;
};

// The answer's part of the response log line.
struct DnsResponseLog {
    std::string code = "unparseable";
    std::vector<IpAddress> a_records;     // answer section, ascending, each once
    std::vector<IpAddress> aaaa_records;  // the same for AAAA
    bool route_update_scheduled = false;
    bool cache_hit = false;

    friend bool operator==(const DnsResponseLog&, const DnsResponseLog&) = default;
};

// What one answer gives the routing state: the name the client asked for and the answer's addresses.
struct DnsResolution {
    std::string domain;
    std::vector<IpAddress> ipv4;
    std::vector<IpAddress> ipv6;

    friend bool operator==(const DnsResolution&, const DnsResolution&) = default;
};

// What the inspection reads of an answer.
struct AnswerFacts {
    std::uint16_t response_code = 0;
    std::vector<IpAddress> a_records;     // answer section, ascending, each once
    std::vector<IpAddress> aaaa_records;  // the same for AAAA

    friend bool operator==(const AnswerFacts&, const AnswerFacts&) = default;
};

struct ResponseInspection {
    DnsResponseLog log;
    std::optional<DnsResolution> resolution;
};

// The normalised name of the first question, or nothing when there is none.
std::optional<std::string> first_question_domain(const Message& request);

// "tarnwick:dns:<name>:<type>" from the first question only; nothing without a question.
std::optional<std::string> dns_cache_key(const Message& request);

DnsQueryLog dns_query_log(const Message& request);

// The addresses of the A (or AAAA) records among `records`, whatever their owner and class,
// ascending and each once.
std::vector<IpAddress> extract_a_records(std::span<const ResourceRecord> records);
std::vector<IpAddress> extract_aaaa_records(std::span<const ResourceRecord> records);

// "-" for none, else the addresses joined by ",".
std::string format_ipv4_list(std::span<const IpAddress> addresses);
std::string format_ipv6_list(std::span<const IpAddress> addresses);

// The log fields of an answer and, when it carries addresses for a named question, whatever its
// response code, the resolution for the routing state. An answer that does not parse is "unparseable".
ResponseInspection inspect_response(const Message& request, std::span<const std::uint8_t> answer, bool cache_hit);
// The same from the facts of an answer that parsed.
ResponseInspection inspect_response(const Message& request, AnswerFacts answer, bool cache_hit);
AnswerFacts answer_facts(const Message& answer);

// The response line at info; nothing is formatted below info.
void log_dns_response(std::string_view protocol, const SocketAddress& client, const DnsQueryLog& query,
                      const DnsResponseLog& response);
// The same line into `records`, to leave with the query's other records.
void log_dns_response(log::Batch& records, std::string_view protocol, const SocketAddress& client,
                      const DnsQueryLog& query, const DnsResponseLog& response);

// True for an answer that should send the query on to the next upstream: unparseable, ServFail,
// NXDomain or Refused, or NoError without an address record that the question's type asks for.
bool should_try_next_upstream(const Message& request, std::span<const std::uint8_t> answer);

// A NoError answer that the fail-over rule accepts, that is not truncated and that has a question.
bool response_is_cacheable(const Message& request, std::span<const std::uint8_t> answer);

// The stored answer as a query gets it `age_secs` after it was stored: the new id in its first two
// bytes and every TTL but OPT's counted down by the age, never below 0; every other byte as stored.
// Throws "cannot parse cached dns response" over the parser's error when the bytes are not a message.
std::vector<std::uint8_t> rewrite_response_id(std::vector<std::uint8_t> answer, std::uint16_t id,
                                              std::uint64_t age_secs);
// That error, for stored bytes found earlier to be no message.
Error cached_response_error(const ParseError& error);

}  // namespace tarnwick::dns
