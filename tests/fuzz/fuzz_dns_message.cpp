// Any bytes through the DNS parser and everything that reads parsed messages. Besides not crashing,
// reading out of bounds or looping, a parsed message must survive the text forms, a re-encoding and
// the cache's countdown unchanged but for what they change, and the judging rules must agree with
// each other.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "common/error.hpp"
#include "dns/answer_ttl.hpp"
#include "dns/domain_match.hpp"
#include "dns/local_answer.hpp"
#include "dns/message.hpp"
#include "dns/message_builder.hpp"
#include "dns/message_rules.hpp"
#include "dns/routing_state.hpp"
#include "dns/stored_answer.hpp"

namespace {

using namespace tarnwick;
using namespace tarnwick::dns;

void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

const std::vector<std::uint8_t>& fixed_request() {
    static const std::vector<std::uint8_t> bytes = [] {
        MessageBuilder builder(Header{.id = 1, .rd = true});
        builder.add_question(WireName::from_text("www.example.com.").view(), record_type::A, record_class::IN);
        return std::move(builder).finish();
    }();
    return bytes;
}

void check_name(const NameView& name) {
    check(name.wire_length() <= kMaxNameLength);
    const auto wire = WireName::from_view(name);
    check(wire.bytes().size() == name.wire_length());
    check(WireName::from_text(name.to_ascii_text()) == wire);
    const auto text = normalize_domain(name.to_text());
    (void)domain_matches(text, "*.example.com");
}

void check_judgement(const Message& request, std::span<const std::uint8_t> answer) {
    const bool try_next = should_try_next_upstream(request, answer);
    const bool cacheable = response_is_cacheable(request, answer);
    check(!(try_next && cacheable));
    const auto inspection = inspect_response(request, answer, false);
    check(inspection.log.route_update_scheduled == inspection.resolution.has_value());
    if (inspection.resolution) {
        check(!inspection.resolution->domain.empty());
        check(std::is_sorted(inspection.resolution->ipv4.begin(), inspection.resolution->ipv4.end()));
        RoutingState state;
        (void)state.apply_resolution(*inspection.resolution);
    }
}

// The same header, questions and records, compressed by our encoder, must read back the same.
void check_reencoding(const Message& message) {
    std::vector<std::uint8_t> bytes;
    try {
        MessageBuilder builder(message.header());
        for (const auto& q : message.questions()) {
            builder.add_question(q.name, q.type, q.klass);
        }
        const auto copy = [&](Section section, std::span<const ResourceRecord> records) {
            for (const auto& r : records) {
                builder.add_record(section, r.name, r.type, r.klass, r.ttl, r.rdata);
            }
        };
        copy(Section::Answer, message.answers());
        copy(Section::Authority, message.authorities());
        copy(Section::Additional, message.additionals());
        bytes = std::move(builder).finish();
    } catch (const Error&) {
        return;  // compressed less well than the input and grew past 65535 bytes
    }
    const auto again = Message::try_parse(bytes);
    check(again.has_value());
    check(again->header() == message.header());
    check(again->response_code() == message.response_code());
    check(again->questions().size() == message.questions().size());
    for (std::size_t i = 0; i < message.questions().size(); ++i) {
        const auto& a = message.questions()[i];
        const auto& b = again->questions()[i];
        check(a.type == b.type && a.klass == b.klass);
        check(WireName::from_view(a.name) == WireName::from_view(b.name));
    }
    const auto same_records = [](std::span<const ResourceRecord> x, std::span<const ResourceRecord> y) {
        check(x.size() == y.size());
        for (std::size_t i = 0; i < x.size(); ++i) {
            check(x[i].type == y[i].type && x[i].klass == y[i].klass && x[i].ttl == y[i].ttl);
            check(std::ranges::equal(x[i].rdata, y[i].rdata));
            check(WireName::from_view(x[i].name) == WireName::from_view(y[i].name));
        }
    };
    same_records(message.answers(), again->answers());
    same_records(message.authorities(), again->authorities());
    same_records(message.additionals(), again->additionals());
}

// The countdown of a cached answer: the id and the TTL fields change, OPT's excepted, and no other
// byte; each TTL is what counted as left of it, never more. The message is not parsed again: a name
// may point into a TTL field (no encoder writes one), and then reads otherwise after the countdown.
void check_countdown(const Message& message, const std::vector<std::uint8_t>& owned, std::uint64_t age) {
    const auto rewritten = rewrite_response_id(owned, 0xBEEF, age);
    check(rewritten.size() == owned.size() && rewritten[0] == 0xBE && rewritten[1] == 0xEF);
    std::vector<bool> ttl_field(owned.size(), false);
    for (const auto section : {message.answers(), message.authorities(), message.additionals()}) {
        for (const auto& record : section) {
            const auto at = static_cast<std::size_t>(record.rdata.data() - message.wire().data()) - 6;
            const std::uint32_t read = std::uint32_t{rewritten[at]} << 24 | std::uint32_t{rewritten[at + 1]} << 16 |
                                       std::uint32_t{rewritten[at + 2]} << 8 | rewritten[at + 3];
            if (record.type == record_type::OPT) {
                check(read == record.ttl);
                continue;
            }
            const std::uint32_t ttl = effective_ttl(record.ttl);
            check(read == (age >= ttl ? 0 : ttl - age));
            std::fill_n(ttl_field.begin() + static_cast<std::ptrdiff_t>(at), 4, true);
        }
    }
    for (std::size_t i = 2; i < owned.size(); ++i) {
        check(ttl_field[i] || rewritten[i] == owned[i]);
    }
    check(answer_lifetime(message, 300) <= 300);
}

// A cache hit reads the layout taken when the answer was stored and parses nothing: its bytes, its
// facts and its lifetime must be those the parse of the stored answer gives.
void check_stored(const Message& message, const std::vector<std::uint8_t>& owned) {
    const AnswerLayout layout(owned);
    check(layout.is_message());
    for (const std::uint64_t age : {std::uint64_t{0}, std::uint64_t{3}, std::uint64_t{1} << 40}) {
        check(layout.rewrite(owned, 0xBEEF, age) == rewrite_response_id(owned, 0xBEEF, age));
    }
    check(layout.facts(owned) == answer_facts(message));
    for (const std::uint64_t bound : {std::uint64_t{0}, std::uint64_t{300}, std::uint64_t{1} << 40}) {
        check(layout.lifetime(bound) == answer_lifetime(message, bound));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    const std::vector<std::uint8_t> owned(input.begin(), input.end());
    const auto request = Message::parse(fixed_request());
    check_judgement(request, input);

    const auto message = Message::try_parse(input);
    if (!message) {
        check(should_try_next_upstream(request, input));
        try {
            (void)rewrite_response_id(owned, 0xBEEF, 0);
            check(false);
        } catch (const Error&) {
        }
        const AnswerLayout layout(owned);
        check(!layout.is_message() && layout.facts(owned) == AnswerFacts{});
        try {
            (void)layout.rewrite(owned, 0xBEEF, 0);
            check(false);
        } catch (const Error&) {
        }
        return 0;
    }

    for (const auto& q : message->questions()) {
        check_name(q.name);
    }
    for (const auto section : {message->answers(), message->authorities(), message->additionals()}) {
        for (const auto& r : section) {
            check_name(r.name);
            (void)r.address();
        }
    }
    (void)dns_cache_key(*message);
    (void)dns_query_log(*message);
    check_judgement(*message, input);
    check_judgement(*message, fixed_request());

    for (const std::uint64_t age : {std::uint64_t{0}, std::uint64_t{3}, std::uint64_t{1} << 40}) {
        check_countdown(*message, owned, age);
    }
    check_stored(*message, owned);

    try {
        const auto servfail_bytes = build_servfail_response(*message);
        const auto servfail = Message::try_parse(servfail_bytes);
        check(servfail_bytes.size() <= input.size());
        check(servfail && servfail->questions().size() == message->questions().size());
        check(servfail->answers().empty() && !servfail->edns());
    } catch (const Error&) {
    }

    check_reencoding(*message);
    return 0;
}
