/*
 * Checks the rules that sit on top of a parsed DNS message. The rules cover the name and type a
 * request is logged and cached under, whether an upstream's answer bytes send the query to the
 * next upstream or into the cache, and what `inspect_response` logs and resolves. The tests also
 * cover address extraction and list formatting, the one-line response log, the locally built
 * SERVFAIL and rewriting a stored answer's id. Most tests are tables: each case is encoded with
 * the `dns_fixtures` helpers, parsed with `Message::parse`, and named with `SCOPED_TRACE` so a
 * failure reports which row broke.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/error.hpp"
#include "common/log.hpp"
#include "dns/local_answer.hpp"
#include "dns/message_rules.hpp"
#include "dns/text_forms.hpp"
#include "dns_fixtures.hpp"

namespace tarnwick::dns {
namespace {

using testing::a_record;
using testing::aaaa_record;
using testing::answer;
using testing::cname_record;
using testing::from_hex;
using testing::ips;
using testing::Layout;
using testing::Rr;

// The rows show that only the first question counts. Its name is lower-cased, loses its final dot
// and has xn-- labels shown in Unicode. Types without a name print as Unknown(n). The root gives
// an empty name, so its key is "tarnwick:dns::NS". Header id, flags and an OPT record leave the
// key unchanged.
TEST(MessageRules, QueryLogAndCacheKey) {
    struct Case {
        std::string_view name;
        Layout request;
        std::string_view log_name;
        std::string_view log_type;
        // `std::nullopt` means no cache key at all, which is the expected result for a request
        // without a question.
        std::optional<std::string> key;
    };
    // The Unicode rows split their text into two literals because a \x escape takes every
    // following hex digit, and the 'c' after \xbc would otherwise become part of the escape.
    const Case cases[] = {
        {"no question", {}, "<empty>", "<unknown>", std::nullopt},
        {"A, letter case and final dot",
         {.questions = {{"Example.COM.", record_type::A}}},
         "example.com",
         "A",
         "tarnwick:dns:example.com:A"},
        {"AAAA",
         {.questions = {{"Example.COM.", record_type::AAAA}}},
         "example.com",
         "AAAA",
         "tarnwick:dns:example.com:AAAA"},
        {"type 99",
         {.questions = {{"example.com.", 99}}},
         "example.com",
         "Unknown(99)",
         "tarnwick:dns:example.com:Unknown(99)"},
        {"only the first of two questions",
         {.questions = {{"One.test.", record_type::MX}, {"two.test.", record_type::A}}},
         "one.test",
         "MX",
         "tarnwick:dns:one.test:MX"},
        {"xn-- name in its Unicode form",
         {.questions = {{"WWW.xn--bcher-kva.Example.", record_type::A}}},
         "www.b\xc3\xbc"
         "cher.example",
         "A",
         "tarnwick:dns:www.b\xc3\xbc"
         "cher.example:A"},
        {"root", {.questions = {{".", record_type::NS}}}, "", "NS", "tarnwick:dns::NS"},
        {"id, flags and EDNS play no part",
         {.header = {.id = 0x9999, .cd = true},
          .questions = {{"example.com.", record_type::A}},
          .additionals = {testing::opt_record()}},
         "example.com",
         "A",
         "tarnwick:dns:example.com:A"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // The case's layout is encoded to wire bytes and parsed back, so the rules see the same
        // kind of Message that a real request produces.
        const auto bytes = testing::encode(test.request);
        const auto request = Message::parse(bytes);
        // `DnsQueryLog` is built from the two expected strings and compared whole, so both fields
        // must match.
        EXPECT_EQ(dns_query_log(request), (DnsQueryLog{std::string(test.log_name), std::string(test.log_type)}));
        EXPECT_EQ(dns_cache_key(request), test.key);
    }
}

// One row of the failover and caching table. `answer` holds raw upstream bytes, which may not
// parse at all; `try_next` and `cacheable` are the expected results of the two rules for that row.
struct Judgement {
    std::string_view name;
    std::uint16_t question_type;  // 0: the request has no question
    std::vector<std::uint8_t> answer;
    bool try_next;
    bool cacheable;
};

// The table shows these rules. Answers that do not parse, and ServFail, NXDomain and Refused
// answers, move on to the next upstream and are never cached, even when they carry addresses. A
// NoError answer to A, AAAA or ANY counts only if its answer section holds an address record with
// data of a fitting type. Other rcodes, truncated answers and answers without a question neither
// retry nor cache.
TEST(MessageRules, FailOverAndCaching) {
    // `q` builds an answer for x.test. with the given question type, rcode and answer records. The
    // request built below asks for X.test., so these rows also show that the letter case of the
    // name does not change a judgement.
    const auto q = [](std::uint16_t type, std::uint8_t rcode, std::vector<Rr> records) {
        return answer("x.test.", type, rcode, std::move(records));
    };
    using namespace record_type;
    // The first row's three bytes are shorter than a 12-byte header. The last row sets extended
    // bits 1 through OPT over header rcode 0, giving code 16, which counts as neither success nor
    // a retry.
    const Judgement cases[] = {
        {"does not parse", A, {0x12, 0x34, 0x81}, true, false},
        {"ServFail", A, q(A, 2, {}), true, false},
        {"NXDomain", A, q(A, 3, {}), true, false},
        {"Refused", A, q(A, 5, {}), true, false},
        {"ServFail with addresses", A, q(A, 2, {a_record("x.test.", "192.0.2.1")}), true, false},
        {"NoError to a request without a question", 0, q(A, 0, {}), false, true},
        {"NoError A with A", A, q(A, 0, {a_record("x.test.", "192.0.2.1")}), false, true},
        {"NoError A with only a CNAME", A, q(A, 0, {cname_record("x.test.", "y.test.")}), true, false},
        {"NoError A with a CNAME and the target's A", A,
         q(A, 0, {cname_record("x.test.", "y.test."), a_record("y.test.", "192.0.2.1")}), false, true},
        {"NoError A with an A record without data", A, q(A, 0, {{"x.test.", A, {}}}), true, false},
        {"NoError A with only AAAA", A, q(A, 0, {aaaa_record("x.test.", "2001:db8::1")}), true, false},
        {"NoError AAAA with AAAA", AAAA, q(AAAA, 0, {aaaa_record("x.test.", "2001:db8::1")}), false, true},
        {"NoError AAAA with only A", AAAA, q(AAAA, 0, {a_record("x.test.", "192.0.2.1")}), true, false},
        {"NoError ANY with AAAA", ANY, q(ANY, 0, {aaaa_record("x.test.", "2001:db8::1")}), false, true},
        {"NoError ANY with A", ANY, q(ANY, 0, {a_record("x.test.", "192.0.2.1")}), false, true},
        {"NoError ANY with only MX", ANY, q(ANY, 0, {{"x.test.", MX, {0, 10, 0}}}), true, false},
        {"NoError empty MX", MX, q(MX, 0, {}), false, true},
        {"NoError empty TXT", TXT, q(TXT, 0, {}), false, true},
        {"A only in the additional section", A,
         testing::encode({.header = {.qr = true},
                          .questions = {{"x.test.", A}},
                          .additionals = {a_record("x.test.", "192.0.2.1")}}),
         true, false},
        {"question type read from the request", A, q(AAAA, 0, {a_record("x.test.", "192.0.2.1")}), false, true},
        {"FormErr", A, q(A, 1, {}), false, false},
        {"NotImp", A, q(A, 4, {}), false, false},
        {"YXDomain", A, q(A, 6, {}), false, false},
        {"rcode 11", A, q(A, 11, {}), false, false},
        {"BADCOOKIE through EDNS", A,
         testing::encode({.header = {.qr = true, .rcode = 7},
                          .questions = {{"x.test.", A}},
                          .answers = {a_record("x.test.", "192.0.2.1")},
                          .additionals = {testing::opt_record(1232, 1)}}),
         false, false},
        {"truncated NoError A with A", A,
         testing::encode({.header = {.qr = true, .tc = true},
                          .questions = {{"x.test.", A}},
                          .answers = {a_record("x.test.", "192.0.2.1")}}),
         false, false},
        {"truncated NoError empty MX", MX,
         testing::encode({.header = {.qr = true, .tc = true}, .questions = {{"x.test.", MX}}}), false, false},
        {"NoError MX without a question", MX, testing::encode({.header = {.qr = true}}), false, false},
        {"NoError without a question to a request without one", 0, testing::encode({.header = {.qr = true}}), false,
         false},
        {"header NoError but extended code 16", A,
         testing::encode(
             {.header = {.qr = true}, .questions = {{"x.test.", A}}, .additionals = {testing::opt_record(1232, 1)}}),
         false, false},
    };
    // A `question_type` of 0 encodes an empty request with no question. Any other value asks for
    // X.test. with that type, and the rule reads the type from this request rather than from the
    // answer's question.
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        const auto request_bytes =
            test.question_type == 0 ? testing::encode({}) : testing::query("X.test.", test.question_type);
        const auto request = Message::parse(request_bytes);
        // Both rules receive the same parsed request and the same unparsed answer bytes, so each
        // must cope with bytes that do not parse.
        EXPECT_EQ(should_try_next_upstream(request, test.answer), test.try_next);
        EXPECT_EQ(response_is_cacheable(request, test.answer), test.cacheable);
    }
}

// `inspect_response` turns a request and an answer into a log record and an optional resolution.
// Addresses come only from the answer section, are deduplicated and sorted numerically, and are
// split into IPv4 and IPv6. A resolution needs a question with a non-root name, and even a
// ServFail that carries addresses yields one.
TEST(MessageRules, InspectResponse) {
    struct Case {
        std::string_view name;
        std::vector<std::uint8_t> request;
        std::vector<std::uint8_t> answer;
        bool cache_hit;
        // In the positional form, the fields are the code text, the IPv4 list, the IPv6 list, the
        // route-update flag and the cache-hit flag, in that order, as the output of ResponseLine
        // shows.
        DnsResponseLog log;
        // `std::nullopt` when nothing can be resolved: the answer does not parse, or the request
        // has no question or asks for the root, or no addresses were found.
        std::optional<DnsResolution> resolution;
    };
    using namespace record_type;
    const Case cases[] = {
        {"does not parse", testing::query("x.test.", A), {1, 2, 3}, true, {.cache_hit = true}, std::nullopt},
        {"addresses sorted, each once; domain normalised",
         testing::query("Example.COM.", A),
         answer("Example.COM.", A, 0,
                {a_record("Example.COM.", "10.0.0.2"), a_record("example.com.", "10.0.0.1"),
                 a_record("example.com.", "10.0.0.2"), aaaa_record("example.com.", "2001:db8::10"),
                 aaaa_record("example.com.", "2001:db8::9"), aaaa_record("example.com.", "::1")}),
         false,
         {"NoError", ips({"10.0.0.1", "10.0.0.2"}), ips({"::1", "2001:db8::9", "2001:db8::10"}), true, false},
         DnsResolution{"example.com", ips({"10.0.0.1", "10.0.0.2"}), ips({"::1", "2001:db8::9", "2001:db8::10"})}},
        {"numeric, not textual, order",
         testing::query("x.test.", A),
         answer("x.test.", A, 0, {a_record("x.test.", "192.0.2.10"), a_record("x.test.", "192.0.2.9")}),
         false,
         {"NoError", ips({"192.0.2.9", "192.0.2.10"}), {}, true, false},
         DnsResolution{"x.test", ips({"192.0.2.9", "192.0.2.10"}), {}}},
        {"CNAME target's address under the name asked",
         testing::query("www.Shop.test.", A),
         answer("www.Shop.test.", A, 0,
                {cname_record("www.Shop.test.", "cdn.example."), a_record("cdn.example.", "198.51.100.4")}),
         false,
         {"NoError", ips({"198.51.100.4"}), {}, true, false},
         DnsResolution{"www.shop.test", ips({"198.51.100.4"}), {}}},
        {"ServFail that carries addresses",
         testing::query("x.test.", A),
         answer("x.test.", A, 2, {a_record("x.test.", "192.0.2.1")}),
         true,
         {"ServFail", ips({"192.0.2.1"}), {}, true, true},
         DnsResolution{"x.test", ips({"192.0.2.1"}), {}}},
        {"addresses for a request without a question",
         testing::encode({}),
         answer("x.test.", A, 0, {a_record("x.test.", "192.0.2.1")}),
         false,
         {"NoError", ips({"192.0.2.1"}), {}, false, false},
         std::nullopt},
        {"addresses for the root",
         testing::query(".", A),
         answer(".", A, 0, {a_record(".", "192.0.2.1")}),
         false,
         {"NoError", ips({"192.0.2.1"}), {}, false, false},
         std::nullopt},
        {"authority and additional sections are not read",
         testing::query("x.test.", A),
         testing::encode({.header = {.qr = true, .rcode = 3},
                          .questions = {{"x.test.", A}},
                          .authorities = {a_record("x.test.", "192.0.2.1")},
                          .additionals = {aaaa_record("x.test.", "2001:db8::1"), testing::opt_record()}}),
         false,
         {"NXDomain", {}, {}, false, false},
         std::nullopt},
        {"extended response code",
         testing::query("x.test.", A),
         testing::encode({.header = {.qr = true, .rcode = 7},
                          .questions = {{"x.test.", A}},
                          .additionals = {testing::opt_record(512, 1)}}),
         false,
         {"BADCOOKIE", {}, {}, false, false},
         std::nullopt},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        const auto request = Message::parse(test.request);
        // The third argument is passed straight into the log's `cache_hit`, even when the answer
        // does not parse.
        const auto inspection = inspect_response(request, test.answer, test.cache_hit);
        EXPECT_EQ(inspection.log, test.log);
        EXPECT_EQ(inspection.resolution, test.resolution);
    }
}

TEST(MessageRules, ExtractAddressesAcrossOwnersAndClasses) {
    const auto bytes = testing::encode({.answers = {a_record("a.", "192.0.2.3"),
                                                    {"b.", record_type::A, testing::address_bytes("192.0.2.1"), 1, 3},
                                                    {"c.", record_type::A, {}, 0, record_class::ANY},
                                                    {"d.", record_type::TXT, {1, 'x'}},
                                                    aaaa_record("e.", "2001:db8::2"),
                                                    aaaa_record("f.", "2001:db8::1")}});
    const auto message = Message::parse(bytes);
    EXPECT_EQ(extract_a_records(message.answers()), ips({"192.0.2.1", "192.0.2.3"}));
    EXPECT_EQ(extract_aaaa_records(message.answers()), ips({"2001:db8::1", "2001:db8::2"}));
}

// An empty list prints as "-". Entries are joined by commas without spaces, IPv6 takes its
// shortest form, and a v4-mapped address keeps its dotted tail.
TEST(MessageRules, FormatLists) {
    EXPECT_EQ(format_ipv4_list({}), "-");
    EXPECT_EQ(format_ipv6_list({}), "-");
    EXPECT_EQ(format_ipv4_list(ips({"10.0.0.1"})), "10.0.0.1");
    EXPECT_EQ(format_ipv4_list(ips({"10.0.0.1", "10.0.0.2"})), "10.0.0.1,10.0.0.2");
    EXPECT_EQ(format_ipv6_list(ips({"2001:0db8:0:0:0:0:0:1", "::ffff:192.0.2.1"})), "2001:db8::1,::ffff:192.0.2.1");
}

// The capturing sink checks that each line is logged at Info under the target
// "tarnwick_core::dns", then keeps the message text for comparison.
TEST(MessageRules, ResponseLine) {
    std::vector<std::string> lines;
    log::install({.threshold = log::Level::Info,
                  .sink = [&](log::Level level, std::string_view target, std::string_view message) {
                      EXPECT_EQ(level, log::Level::Info);
                      EXPECT_EQ(target, "tarnwick_core::dns");
                      lines.emplace_back(message);
                  }});
    const DnsQueryLog query{"example.com", "A"};
    log_dns_response("udp", SocketAddress::from_str("127.0.0.1:5353"), query,
                     {"NoError", ips({"10.0.0.1", "10.0.0.2"}), {}, true, false});
    log_dns_response("tcp", SocketAddress::from_str("[::1]:40000"), query,
                     {"unparseable", {}, ips({"2001:db8::1"}), false, true});
    // With the threshold at Warn, the Info line from the third call is filtered out, which is why
    // `expected` holds only two lines.
    log::install({.threshold = log::Level::Warn,
                  .sink = [&](log::Level, std::string_view, std::string_view m) { lines.emplace_back(m); }});
    log_dns_response("udp", SocketAddress::from_str("127.0.0.1:1"), query, {});
    // Installs a logger without a sink, so no sink holding a reference to the local `lines` stays
    // installed after this test returns.
    log::install({.threshold = log::Level::Info, .fd = -1});
    const std::vector<std::string> expected = {
        "dns response proto=udp client=127.0.0.1:5353 name=example.com type=A code=NoError cache_hit=false "
        "a_records=10.0.0.1,10.0.0.2 aaaa_records=- route_update_scheduled=true",
        "dns response proto=tcp client=[::1]:40000 name=example.com type=A code=unparseable cache_hit=true "
        "a_records=- aaaa_records=2001:db8::1 route_update_scheduled=false",
    };
    EXPECT_EQ(lines, expected);
}

// The SERVFAIL keeps the request's id and RD bit and sets QR and RA. It repeats every question
// with its original letter case and copies no records and no OPT. Its flag word is 0x8182: QR
// 0x8000, RD 0x0100, RA 0x0080 and rcode 2.
TEST(LocalAnswer, ServfailRepeatsTheQuestions) {
    const auto request_bytes =
        testing::encode({.header = {.id = 0xABCD, .opcode = 0, .rd = true},
                         .questions = {{"WwW.Example.COM.", record_type::A}, {"Other.test.", record_type::AAAA}},
                         .additionals = {testing::opt_record(4096, 0)}});
    const auto request = Message::parse(request_bytes);
    const auto bytes = build_servfail_response(request);
    const auto reply = Message::parse(bytes);
    EXPECT_EQ(reply.header(), (Header{.id = 0xABCD, .qr = true, .rd = true, .ra = true, .rcode = 2}));
    ASSERT_EQ(reply.questions().size(), 2u);
    EXPECT_EQ(reply.questions()[0].name.to_text(), "WwW.Example.COM.");
    EXPECT_EQ(reply.questions()[0].type, record_type::A);
    EXPECT_EQ(reply.questions()[1].name.to_text(), "Other.test.");
    EXPECT_EQ(reply.questions()[1].type, record_type::AAAA);
    EXPECT_TRUE(reply.answers().empty());
    EXPECT_TRUE(reply.authorities().empty());
    EXPECT_TRUE(reply.additionals().empty());
    EXPECT_FALSE(reply.edns());
    EXPECT_EQ(testing::to_hex(bytes),
              "abcd81820002000000000000"
              "03577757074578616d706c6503434f4d0000010001"
              "054f74686572047465737400001c0001");
}

// A request written by hand, so that its compression is not our encoder's: a header with the
// question count, then the questions' bytes as given, each followed by type A and class IN.
std::vector<std::uint8_t> raw_request(const std::vector<std::vector<std::uint8_t>>& names) {
    // Id 0x1234 and flags 0x0100, then the question count in big-endian. The answer, authority and
    // additional counts are all zero.
    std::vector<std::uint8_t> out = {0x12,
                                     0x34,
                                     0x01,
                                     0x00,
                                     static_cast<std::uint8_t>(names.size() >> 8),
                                     static_cast<std::uint8_t>(names.size()),
                                     0,
                                     0,
                                     0,
                                     0,
                                     0,
                                     0};
    for (const auto& name : names) {
        out.insert(out.end(), name.begin(), name.end());
        out.insert(out.end(), {0x00, 0x01, 0x00, 0x01});
    }
    return out;
}

// A two-byte compression pointer: the top two bits are set and the offset fills the remaining 14
// bits, so the offset must be below 16384.
std::vector<std::uint8_t> pointer_to(std::size_t offset) {
    return {static_cast<std::uint8_t>(0xC0 | offset >> 8), static_cast<std::uint8_t>(offset)};
}

TEST(LocalAnswer, ServfailIsNeverLongerThanItsRequest) {
    // Three names of 60 labels each, then 300 questions that point at label starts of the third:
    // each costs the request 6 bytes, and the answer no more once every earlier name is reused.
    std::vector<std::vector<std::uint8_t>> names;
    std::vector<std::size_t> label_starts;
    // `offset` follows where each hand-written name starts: after the header, then after each
    // earlier name and its 4 type and class bytes.
    std::size_t offset = kHeaderSize;
    for (const char letter : {'x', 'y', 'z'}) {
        std::vector<std::uint8_t> name;
        for (int i = 0; i < 60; ++i) {
            // Each label is 2 bytes, so a name of 60 labels plus its root byte takes 121 bytes.
            label_starts.push_back(offset + name.size());
            name.insert(name.end(), {1, static_cast<std::uint8_t>(letter)});
        }
        name.push_back(0);
        offset += name.size() + 4;
        names.push_back(std::move(name));
    }
    for (std::size_t i = 0; i < 300; ++i) {
        // Indices 120 to 179 are the label starts of the third name (the 'z' name), cycled 300
        // times.
        names.push_back(pointer_to(label_starts[120 + i % 60]));
    }
    const auto reusing_bytes = raw_request(names);
    const auto reusing = Message::parse(reusing_bytes);
    const auto reply_bytes = build_servfail_response(reusing);
    // Every pointer question costs the request 6 bytes. The reply must fit within that by
    // compressing its names as well.
    EXPECT_LE(reply_bytes.size(), reusing_bytes.size());
    const auto reply = Message::parse(reply_bytes);
    // The names are compared as text, so the reply may use different pointers but must spell the
    // same names.
    ASSERT_EQ(reply.questions().size(), reusing.questions().size());
    for (std::size_t i = 0; i < reply.questions().size(); ++i) {
        EXPECT_EQ(reply.questions()[i].name.to_text(), reusing.questions()[i].name.to_text());
    }

    // Pointers into one label's data: the label holds 61, 60, ... 0, so the pointer to its k-th byte
    // reads a label of 61 - k bytes that ends where the name ends. No encoder can reuse those.
    std::vector<std::uint8_t> carrier = {62};
    for (int k = 0; k < 62; ++k) {
        carrier.push_back(static_cast<std::uint8_t>(61 - k));
    }
    // The carrier is a 62-byte label whose bytes run 61 down to 0, followed by the root byte. The
    // pointer to data byte k reads a label of 61 - k bytes, which ends at that root.
    carrier.push_back(0);
    std::vector<std::vector<std::uint8_t>> crafted = {carrier};
    for (std::size_t k = 0; k < 61; ++k) {
        crafted.push_back(pointer_to(kHeaderSize + 1 + k));
    }
    const auto crafted_bytes = raw_request(crafted);
    const auto crafted_request = Message::parse(crafted_bytes);
    // The pointer to the carrier's first data byte reads as a single 61-byte label, which confirms
    // that the crafted pointers land inside label data.
    ASSERT_EQ(crafted_request.questions()[1].name.label_count(), 1u);
    // The expected size writes each pointer name in full: 2 + (61 - k) bytes plus 4 for type and
    // class. With 12 + 68 for the header and carrier, that is 2337 bytes against a request of 446,
    // so an `Error` must be thrown.
    try {
        (void)build_servfail_response(crafted_request);
        ADD_FAILURE() << "a SERVFAIL longer than its request was built";
    } catch (const Error& e) {
        EXPECT_EQ(e.inline_text(), fmt::format("cannot encode SERVFAIL response: dns SERVFAIL answer of {} bytes "
                                               "would be longer than its request of {} bytes",
                                               12 + 68 + 61 * 67 - 60 * 61 / 2, crafted_bytes.size()));
    }
}

// `local_answer_header` takes only id, opcode and RD from the request, sets QR and RA, and uses
// the given rcode. AA, TC, Z, AD, CD and the request's own rcode are all dropped, as the second
// row shows.
TEST(LocalAnswer, HeaderTakesIdOpcodeAndRdOnly) {
    struct Case {
        Header request;
        std::uint8_t rcode;
        Header expected;
    };
    const Case cases[] = {
        {{.id = 1, .rd = true}, 2, {.id = 1, .qr = true, .rd = true, .ra = true, .rcode = 2}},
        {{.id = 2,
          .qr = true,
          .opcode = 4,
          .aa = true,
          .tc = true,
          .rd = false,
          .ra = true,
          .z = true,
          .ad = true,
          .cd = true,
          .rcode = 5},
         0,
         {.id = 2, .qr = true, .opcode = 4, .ra = true}},
        {{.id = 0xFFFF, .opcode = 15, .rd = true},
         2,
         {.id = 0xFFFF, .qr = true, .opcode = 15, .rd = true, .ra = true, .rcode = 2}},
    };
    for (const auto& test : cases) {
        EXPECT_EQ(local_answer_header(test.request, test.rcode), test.expected);
    }
    // The question's class survives; a request without a question gets a bare header.
    MessageBuilder chaos(Header{.id = 3});
    chaos.add_question(WireName::from_text("Version.Bind.").view(), record_type::TXT, record_class::CH);
    // `finish` is called on an rvalue, so `chaos` is not used after it.
    const auto chaos_bytes = std::move(chaos).finish();
    const auto chaos_reply = build_servfail_response(Message::parse(chaos_bytes));
    EXPECT_EQ(Message::parse(chaos_reply).questions()[0].klass, record_class::CH);
    const auto bare = testing::encode({.header = {.id = 3}});
    // Id 0003 and flags 0x8082, which is QR, RA and rcode 2 with no RD because the request had
    // none. All section counts are zero.
    EXPECT_EQ(testing::to_hex(build_servfail_response(Message::parse(bare))), "000380820000000000000000");
}

// For each capture and three ids including both extremes, with the third argument 0: the size is
// unchanged and the id is written big-endian into bytes 0 and 1. Every later byte must equal the
// stored one.
TEST(RewriteResponseId, AtAgeZeroOnlyTheIdChanges) {
    for (const auto& capture : testing::kCaptures) {
        SCOPED_TRACE(capture.name);
        const auto stored = from_hex(capture.answer);
        for (const std::uint16_t id : {std::uint16_t{0x0000}, std::uint16_t{0xBEEF}, std::uint16_t{0xFFFF}}) {
            const auto rewritten = rewrite_response_id(stored, id, 0);
            ASSERT_EQ(rewritten.size(), stored.size());
            EXPECT_EQ(rewritten[0], id >> 8);
            EXPECT_EQ(rewritten[1], id & 0xFF);
            EXPECT_TRUE(std::equal(rewritten.begin() + 2, rewritten.end(), stored.begin() + 2));
            EXPECT_EQ(Message::parse(rewritten).header().id, id);
        }
    }
}

// A parse failure is reported with the prefix "cannot parse cached dns response: " in front of the
// parser's own text.
TEST(RewriteResponseId, RefusesWhatDoesNotParse) {
    struct Case {
        std::vector<std::uint8_t> bytes;
        std::string_view error;
    };
    // Dropping the last byte of the first capture cuts its only answer record, which starts at
    // offset 28.
    auto cut = from_hex(testing::kCaptures[0].answer);
    cut.pop_back();
    const Case cases[] = {
        {{}, "cannot parse cached dns response: dns message is shorter than its 12-byte header"},
        {cut, "cannot parse cached dns response: dns message ends inside the resource record at offset 28"},
    };
    for (const auto& test : cases) {
        try {
            (void)rewrite_response_id(test.bytes, 1, 0);
            ADD_FAILURE() << "accepted";
        } catch (const Error& e) {
            EXPECT_EQ(e.inline_text(), test.error);
        }
    }
}

}  // namespace
}  // namespace tarnwick::dns
