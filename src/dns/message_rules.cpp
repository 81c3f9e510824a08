/*
 * Reads upstream answers to decide whether to try the next upstream, whether to cache, what to log
 * and which addresses go to routing. Each entry point that is given bytes parses them again.
 * inspect_response turns AnswerFacts into a log entry and, when addresses and a question name
 * exist, a DnsResolution. Cache keys, logged names and resolution domains all come from the first
 * question through normalize_domain; further questions are not looked at.
 */
#include "dns/message_rules.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "common/error.hpp"
#include "common/log.hpp"
#include "dns/answer_ttl.hpp"
#include "dns/domain_match.hpp"
#include "dns/text_forms.hpp"

namespace tarnwick::dns {
namespace {

std::vector<IpAddress> extract_addresses(std::span<const ResourceRecord> records, std::uint16_t type) {
    std::vector<IpAddress> addresses;
    for (const auto& record : records) {
        if (record.type == type) {
            if (auto address = record.address()) {
                addresses.push_back(*address);
            }
        }
    }
    // Sorted and deduplicated so each address is logged and routed once, in a fixed order.
    std::sort(addresses.begin(), addresses.end());
    addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
    return addresses;
}

// A record of the type that carries an address; one without data gives the client nothing.
bool has_address_of(std::span<const ResourceRecord> records, std::uint16_t type) {
    return std::ranges::any_of(records, [&](const ResourceRecord& r) { return r.type == type && r.address(); });
}

std::string format_list(std::span<const IpAddress> addresses) {
    // A dash keeps the log field non-empty when there are no addresses.
    if (addresses.empty()) {
        return "-";
    }
    std::string out;
    for (const auto& address : addresses) {
        if (!out.empty()) {
            out.push_back(',');
        }
        out += address.to_string();
    }
    return out;
}

bool try_next_for(const Message& request, const Message& answer) {
    // SERVFAIL, NXDOMAIN and REFUSED always try the next upstream; any other non-zero code is
    // passed on as it is.
    switch (answer.response_code()) {
        case response_code::ServFail:
        case response_code::NXDomain:
        case response_code::Refused: return true;
        case response_code::NoError: break;
        default: return false;
    }
    if (request.questions().empty()) {
        return false;
    }
    const auto records = answer.answers();
    // Only the first question's type decides. A NOERROR answer to an A question that holds just a
    // CNAME tries the next upstream, while an MX or TXT question accepts NOERROR as it is.
    switch (request.questions().front().type) {
        case record_type::A: return !has_address_of(records, record_type::A);
        case record_type::AAAA: return !has_address_of(records, record_type::AAAA);
        case record_type::ANY:
            return !has_address_of(records, record_type::A) && !has_address_of(records, record_type::AAAA);
        default: return false;
    }
}

}  // namespace

std::optional<std::string> first_question_domain(const Message& request) {
    if (request.questions().empty()) {
        return std::nullopt;
    }
    return normalize_domain(request.questions().front().name.to_text());
}

std::optional<std::string> dns_cache_key(const Message& request) {
    if (request.questions().empty()) {
        return std::nullopt;
    }
    const auto& question = request.questions().front();
    return fmt::format("{}{}:{}", kCacheKeyPrefix, normalize_domain(question.name.to_text()),
                       record_type_text(question.type));
}

DnsQueryLog dns_query_log(const Message& request) {
    if (request.questions().empty()) {
        // Placeholders for a request without a question.
        return {"<empty>", "<unknown>"};
    }
    const auto& question = request.questions().front();
    return {normalize_domain(question.name.to_text()), record_type_text(question.type)};
}

std::vector<IpAddress> extract_a_records(std::span<const ResourceRecord> records) {
    return extract_addresses(records, record_type::A);
}

std::vector<IpAddress> extract_aaaa_records(std::span<const ResourceRecord> records) {
    return extract_addresses(records, record_type::AAAA);
}

std::string format_ipv4_list(std::span<const IpAddress> addresses) { return format_list(addresses); }

std::string format_ipv6_list(std::span<const IpAddress> addresses) { return format_list(addresses); }

AnswerFacts answer_facts(const Message& answer) {
    return {answer.response_code(), extract_a_records(answer.answers()), extract_aaaa_records(answer.answers())};
}

ResponseInspection inspect_response(const Message& request, std::span<const std::uint8_t> answer_bytes,
                                    bool cache_hit) {
    const auto answer = Message::try_parse(answer_bytes);
    // An unparseable answer is logged with only cache_hit set; it gives no code, addresses or
    // resolution.
    if (!answer) {
        ResponseInspection inspection;
        inspection.log.cache_hit = cache_hit;
        return inspection;
    }
    return inspect_response(request, answer_facts(*answer), cache_hit);
}

ResponseInspection inspect_response(const Message& request, AnswerFacts answer, bool cache_hit) {
    ResponseInspection inspection;
    inspection.log.cache_hit = cache_hit;
    inspection.log.code = response_code_text(answer.response_code);
    inspection.log.a_records = std::move(answer.a_records);
    inspection.log.aaaa_records = std::move(answer.aaaa_records);
    // No address means nothing for routing to do.
    if (inspection.log.a_records.empty() && inspection.log.aaaa_records.empty()) {
        return inspection;
    }
    auto domain = first_question_domain(request);
    // normalize_domain turns "." into an empty name, and an empty name never reaches routing.
    if (!domain || domain->empty()) {
        return inspection;
    }
    // apply_dns_resolution_before_response resets this flag before applying the resolution.
    inspection.log.route_update_scheduled = true;
    // The resolution gets its own copies of both lists, and the log keeps its own.
    inspection.resolution = DnsResolution{std::move(*domain), inspection.log.a_records, inspection.log.aaaa_records};
    return inspection;
}

void log_dns_response(log::Batch& records, std::string_view protocol, const SocketAddress& client,
                      const DnsQueryLog& query, const DnsResponseLog& response) {
    TW_BATCH_INFO(records, log::target::dns,
                  "dns response proto={} client={} name={} type={} code={} cache_hit={} a_records={} aaaa_records={} "
                  "route_update_scheduled={}",
                  protocol, client.to_string(), query.name, query.record_type, response.code, response.cache_hit,
                  format_ipv4_list(response.a_records), format_ipv6_list(response.aaaa_records),
                  response.route_update_scheduled);
}

void log_dns_response(std::string_view protocol, const SocketAddress& client, const DnsQueryLog& query,
                      const DnsResponseLog& response) {
    log::Batch records;
    log_dns_response(records, protocol, client, query, response);
}

bool should_try_next_upstream(const Message& request, std::span<const std::uint8_t> answer_bytes) {
    const auto answer = Message::try_parse(answer_bytes);
    // An answer that cannot be parsed always sends the request to the next upstream.
    return !answer || try_next_for(request, *answer);
}

// Only a NOERROR answer that try_next_for would keep is stored, so a cached answer to an A
// question always carries an A address.
bool response_is_cacheable(const Message& request, std::span<const std::uint8_t> answer_bytes) {
    const auto answer = Message::try_parse(answer_bytes);
    // A client that retries over TCP because of the truncation must not get the same answer again.
    // An answer without a question cannot show what it answers, so it is passed on but never kept.
    return answer && !answer->header().tc && !answer->questions().empty() &&
           answer->response_code() == response_code::NoError && !try_next_for(request, *answer);
}

std::vector<std::uint8_t> rewrite_response_id(std::vector<std::uint8_t> answer, std::uint16_t id,
                                              std::uint64_t age_secs) {
    ParseError error;
    // The stored bytes are parsed before any byte is changed; a damaged entry throws with the
    // parse failure as the reason.
    const auto message = Message::try_parse(answer, &error);
    if (!message) {
        throw cached_response_error(error);
    }
    // Written in place: flags, sections, record data, EDNS and compression stay exactly as stored.
    count_down_ttls(*message, answer, age_secs);
    // The client's id goes big-endian into the first two bytes.
    answer[0] = static_cast<std::uint8_t>(id >> 8);
    answer[1] = static_cast<std::uint8_t>(id);
    return answer;
}

Error cached_response_error(const ParseError& error) {
    // The parse failure's text is wrapped with the cached-response context.
    return Error(error.to_string()).context("cannot parse cached dns response");
}

}  // namespace tarnwick::dns
