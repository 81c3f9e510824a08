// A hit reads what a layout taken at store time says: it must give the bytes and the facts the
// parse of the stored answer gives, for every answer an upstream may send.
#include <chrono>
#include <cstdint>
#include <gtest/gtest.h>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "async/runtime.hpp"
#include "common/error.hpp"
#include "dns/answer_ttl.hpp"
#include "dns/dns_cache.hpp"
#include "dns/message.hpp"
#include "dns/message_rules.hpp"
#include "dns/stored_answer.hpp"
#include "dns_fixtures.hpp"

namespace tarnwick::dns {
namespace {

using namespace std::chrono_literals;
using testing::a_record;
using testing::aaaa_record;
using testing::cname_record;
using testing::Rr;

// Sets the top bit of a 32-bit TTL, so the cases can check that the layout and the parse treat
// such TTLs alike.
constexpr std::uint32_t kTopBit = 0x8000'0000;

Rr with_ttl(Rr record, std::uint32_t ttl) {
    record.ttl = ttl;
    return record;
}

// An A record with empty record data, used to check that the layout and the parse skip or count it
// the same way.
Rr empty_a(std::string name) { return {std::move(name), record_type::A, {}}; }

// Encodes a response with a fixed id of 0x1234, QR, RD and RA set, and a single question; rcode 0
// unless given.
std::vector<std::uint8_t> reply(std::string name, std::uint16_t type, std::vector<Rr> answers,
                                std::vector<Rr> authorities = {}, std::vector<Rr> additionals = {},
                                std::uint8_t rcode = 0) {
    return testing::encode({.header = {.id = 0x1234, .qr = true, .rd = true, .ra = true, .rcode = rcode},
                            .questions = {{std::move(name), type}},
                            .answers = std::move(answers),
                            .authorities = std::move(authorities),
                            .additionals = std::move(additionals)});
}

// Appends six bytes that no count in the header covers, so they follow the last record.
std::vector<std::uint8_t> with_trailing_bytes(std::vector<std::uint8_t> bytes) {
    bytes.insert(bytes.end(), {0xDE, 0xAD, 0, 0, 0, 9});
    return bytes;
}

struct Case {
    std::string name;
    std::vector<std::uint8_t> answer;
};

std::vector<Case> answers() {
    std::vector<Case> cases;
    // Real upstream answers with compressed names come first, ahead of the constructed cases.
    for (const auto& capture : testing::kCaptures) {
        cases.push_back({"dnsmasq, compressed: " + std::string(capture.name), testing::from_hex(capture.answer)});
    }
    // In an OPT record the TTL field holds extended flags rather than a lifetime; 0x8000 sets the
    // DO bit, and the layout and the parse must handle that field alike.
    const auto opt_do = with_ttl(testing::opt_record(4096, 1), 0x0000'8000);
    // Records carry differing TTLs (3600, 600, 30 and the fixture default), so the lifetime
    // depends on how each side takes the minimum.
    cases.push_back({"a CNAME chain with addresses out of order, repeated, and OPT",
                     reply("a.chain.test.", record_type::A,
                           {with_ttl(cname_record("a.chain.test.", "b.chain.test."), 3600),
                            with_ttl(cname_record("b.chain.test.", "c.chain.test."), 600),
                            with_ttl(a_record("c.chain.test.", "192.0.2.9"), 30),
                            a_record("c.chain.test.", "192.0.2.1"), a_record("c.chain.test.", "192.0.2.9"),
                            aaaa_record("c.chain.test.", "2001:db8::2"), aaaa_record("c.chain.test.", "2001:db8::1")},
                           {}, {opt_do})});
    // No answer records, so any lifetime has to come from the SOA in the authority section.
    cases.push_back({"NODATA with an SOA and OPT",
                     reply("n.test.", record_type::AAAA, {}, {testing::soa_record("n.test.", 900, 60)}, {opt_do})});
    cases.push_back({"NXDomain with an SOA",
                     reply("x.nx.test.", record_type::A, {}, {testing::soa_record("nx.test.", 300, 3600)}, {}, 3)});
    // The OPT-free counterpart of the OPT case: TTLs of kTopBit|5, kTopBit|1 and 0xFFFF'FFFF in
    // answer, authority and additional sections, plus an SOA whose own minimum field also has the
    // top bit.
    cases.push_back({"top-bit TTLs in every section",
                     reply("t.test.", record_type::A, {with_ttl(a_record("t.test.", "192.0.2.3"), kTopBit | 5)},
                           {with_ttl(testing::soa_record("t.test.", kTopBit, 60), kTopBit | 1)},
                           {with_ttl(a_record("ns.t.test.", "192.0.2.53"), 0xFFFF'FFFF)})});
    cases.push_back({"addresses in the additional section only",
                     reply("mx.test.", record_type::MX, {}, {},
                           {a_record("mail.mx.test.", "192.0.2.25"), aaaa_record("mail.mx.test.", "2001:db8::25")})});
    cases.push_back({"an A record without data",
                     reply("e.test.", record_type::A, {empty_a("e.test."), a_record("e.test.", "192.0.2.4")})});
    // The owner name differs from the question, so the facts must come out the same whether or not
    // a side matches names.
    cases.push_back({"the answer of another name's records",
                     reply("o.test.", record_type::ANY, {a_record("elsewhere.test.", "198.51.100.1")})});
    cases.push_back({"no record at all", reply("q.test.", record_type::A, {})});
    // A query is still a well-formed message, so it must also pass the is_message check below.
    cases.push_back({"a query", testing::query("plain.test.", record_type::A)});
    cases.push_back({"bytes after the last record",
                     with_trailing_bytes(reply("tail.test.", record_type::A, {a_record("tail.test.", "192.0.2.5")}))});
    // The fuzz corpus's: a name points into the TTL field of an earlier record, so that name reads
    // otherwise once that TTL has been counted down.
    cases.push_back(
        {"a name pointing into a TTL field",
         testing::from_hex("33338580000100030000000105616c69617304646573740000010001c00c0005000100000000000d"
                           "26746172676574040000006000c0280001001b010000000000043ec00300022800000109003b010"
                           "00000000004c000020a00002904d0210000000000")});
    return cases;
}

// The ages run from zero to one far past any 32-bit TTL.
const std::uint64_t kAges[] = {0, 1, 17, 59, 3599, std::uint64_t{1} << 40};

TEST(StoredAnswer, HitEqualsTheParseOfTheStoredAnswerByteForByte) {
    // One fixed request serves every case, so inspect_response also sees answers to other names
    // and types.
    const auto request_bytes = testing::query("a.chain.test.", record_type::A);
    const auto request = Message::parse(request_bytes);
    for (const auto& c : answers()) {
        SCOPED_TRACE(c.name);
        const auto parsed = Message::parse(c.answer);
        // The layout is taken once, as at store time, and then reused for every bound, age and hit
        // below.
        const AnswerLayout layout(c.answer);
        ASSERT_TRUE(layout.is_message());
        // The bounds run from 0, through values below and above several TTLs, up to one larger
        // than any 32-bit TTL.
        for (const std::uint64_t bound :
             {std::uint64_t{0}, std::uint64_t{45}, std::uint64_t{300}, std::uint64_t{1} << 40}) {
            EXPECT_EQ(layout.lifetime(bound), answer_lifetime(parsed, bound)) << "bound " << bound;
        }
        for (const auto age : kAges) {
            // The rewrite with id 0xBEEF and each age must give the same bytes as the parse-based
            // rewrite.
            EXPECT_EQ(layout.rewrite(c.answer, 0xBEEF, age), rewrite_response_id(c.answer, 0xBEEF, age))
                << "age " << age;
        }
        const auto facts = layout.facts(c.answer);
        EXPECT_EQ(facts, answer_facts(parsed));
        // A hit and a fresh answer are both compared, since inspect_response takes the hit flag
        // into its log and resolution.
        for (const bool hit : {false, true}) {
            const auto from_facts = inspect_response(request, facts, hit);
            const auto from_bytes = inspect_response(request, std::span<const std::uint8_t>(c.answer), hit);
            EXPECT_EQ(from_facts.log, from_bytes.log);
            EXPECT_EQ(from_facts.resolution, from_bytes.resolution);
        }
    }
}

// Stored bytes that are no message fail every hit with the parse's own chain; they keep the bound.
TEST(StoredAnswer, BytesThatAreNoMessageFailEachHitAsTheParseDoes) {
    const auto good = reply("cut.test.", record_type::A, {a_record("cut.test.", "192.0.2.6")});
    // The inputs are three stray bytes, nothing at all, a valid reply missing its last byte, and
    // 70,000 zero bytes, more than a 16-bit DNS length can describe.
    const std::vector<std::uint8_t> cases[] = {
        {1, 2, 3},
        {},
        {good.begin(), good.end() - 1},
        std::vector<std::uint8_t>(70'000, 0),
    };
    for (const auto& bytes : cases) {
        SCOPED_TRACE(bytes.size());
        const AnswerLayout layout(bytes);
        EXPECT_FALSE(layout.is_message());
        EXPECT_EQ(layout.lifetime(300), answer_lifetime(bytes, 300));
        // A layout that is no message yields empty facts rather than failing.
        EXPECT_EQ(layout.facts(bytes), AnswerFacts{});
        std::optional<std::string> parsed_chain;
        // The parse-based rewrite must throw; its error text is kept as the reference for the
        // layout's own failure.
        try {
            (void)rewrite_response_id(bytes, 1, 0);
        } catch (const Error& error) {
            parsed_chain = error.inline_text();
        }
        ASSERT_TRUE(parsed_chain);
        try {
            (void)layout.rewrite(bytes, 1, 0);
            ADD_FAILURE() << "the hit must fail";
        } catch (const Error& error) {
            EXPECT_EQ(error.inline_text(), *parsed_chain);
        }
    }
}

// Through the cache, on a clock the test moves: each hit at each age is what the parse gives.
TEST(StoredAnswer, CacheHitsAtEveryAgeEqualTheParseOfTheStoredAnswer) {
    using TimePoint = std::chrono::steady_clock::time_point;
    const TimePoint start = TimePoint{} + 1000h;
    TimePoint now = start;
    // The clock lambda reads `now` by reference, so moving `now` moves the cache's clock; 7200
    // matches the bound passed to answer_lifetime below.
    const DnsCache cache(DnsCacheSettings{.ttl_secs = 7200}, [&] { return now; });
    Runtime runtime(1);
    for (const auto& c : answers()) {
        SCOPED_TRACE(c.name);
        // Each case gets its own key, so no stored entry from an earlier case can answer.
        const std::string key = "tarnwick:dns:" + c.name + ":A";
        now = start;
        runtime.block_on(cache.set(key, c.answer));
        const auto lifetime = answer_lifetime(Message::parse(c.answer), 7200);
        // Only the first four ages are used, since the cache stores with a 7200-second bound and
        // the larger ages would all miss.
        for (const std::uint64_t age : std::span(kAges).first(4)) {
            // Adding 999ms keeps the elapsed time below age+1 seconds while the hit must be
            // rewritten with exactly `age`, so partial seconds have to round down.
            now = start + std::chrono::seconds(static_cast<std::int64_t>(age)) + 999ms;
            const auto hit = cache.get_hit_from_memory(key, 0x0A0B);
            // Once the age reaches the lifetime the entry is gone; later ages are larger, so the
            // loop stops.
            if (age >= lifetime) {
                EXPECT_FALSE(hit);
                break;
            }
            ASSERT_TRUE(hit) << "age " << age;
            EXPECT_EQ(hit->answer, rewrite_response_id(c.answer, 0x0A0B, age)) << "age " << age;
            EXPECT_EQ(hit->facts(), answer_facts(Message::parse(c.answer)));
        }
    }
}

}  // namespace
}  // namespace tarnwick::dns
