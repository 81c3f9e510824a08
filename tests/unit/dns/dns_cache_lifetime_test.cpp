// How long the cache keeps an answer and how a hit reads, on a clock the test moves.
#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "async/runtime.hpp"
#include "dns/answer_ttl.hpp"
#include "dns/dns_cache.hpp"
#include "dns/message.hpp"
#include "dns/message_rules.hpp"
#include "dns_fixtures.hpp"

namespace tarnwick::dns {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::steady_clock::time_point;
using testing::Rr;

// An origin far from the steady clock's zero; probes are offsets added to it.
const TimePoint kStart = TimePoint{} + 1000h;
constexpr const char* kKey = "tarnwick:dns:life.test:A";
// A TTL with this bit set is read as 0. In the answer section it makes the reply unstorable; in
// the additional section it only reads 0.
constexpr std::uint32_t kTopBit = 0x8000'0000;

Rr with_ttl(Rr record, std::uint32_t ttl) {
    record.ttl = ttl;
    return record;
}

// Every record's TTL field as the message carries it, the OPT record's included, section by section.
std::vector<std::uint32_t> ttls_of(std::span<const std::uint8_t> wire) {
    // Questions carry no TTL, so only the three record sections are walked, in wire order.
    const auto message = Message::parse(wire);
    std::vector<std::uint32_t> ttls;
    for (const auto section : {message.answers(), message.authorities(), message.additionals()}) {
        for (const auto& record : section) {
            ttls.push_back(record.ttl);
        }
    }
    return ttls;
}

struct Case {
    const char* name;
    std::uint64_t ttl_secs;
    testing::Layout answer;
    std::uint32_t lifetime;                // 0: never stored
    std::chrono::milliseconds probe{0};    // when the answer is read again
    std::vector<std::uint32_t> ttls_read;  // then, every record's TTL field
};

// A reply for life.test. with id 0x1234 and qr, rd and ra set; each case fills the sections.
testing::Layout reply(std::uint16_t type, std::vector<Rr> answers, std::vector<Rr> authorities = {},
                      std::vector<Rr> additionals = {}) {
    return {.header = {.id = 0x1234, .qr = true, .rd = true, .ra = true},
            .questions = {{"life.test.", type}},
            .answers = std::move(answers),
            .authorities = std::move(authorities),
            .additionals = std::move(additionals)};
}

// with_ttl returns a changed copy, so cases can vary these constants, as with with_ttl(kA5, 0).
const Rr kA5 = with_ttl(testing::a_record("life.test.", "192.0.2.5"), 5);
const Rr kA20 = with_ttl(testing::a_record("target.test.", "192.0.2.20"), 20);
const Rr kA30 = with_ttl(testing::a_record("life.test.", "192.0.2.30"), 30);
const Rr kCname3600 = with_ttl(testing::cname_record("life.test.", "target.test."), 3600);
const Rr kA3600 = with_ttl(testing::a_record("life.test.", "192.0.2.36"), 3600);
// The OPT record's TTL field holds the extended code, the version and the flags: here 5.
const Rr kOpt = with_ttl(testing::opt_record(), 5);

// The lifetime is the smallest TTL among answer and authority records, capped by ttl_secs;
// additional records and OPT stay out of it. For an SOA, the lower of its TTL and MINIMUM counts:
// 900/60 gives 60 and 40/600 gives 40. Only the TTL field counts down, though. Without records,
// ttl_secs is used, held at kMaxTtl. CNAME 3600 with A 20 lives 20 s and reads 3597 and 17 at +3
// s.
const Case kCases[] = {
    {"TTL 5 at +3 s reads 2", 300, reply(record_type::A, {kA5}), 5, 3s, {2}},
    {"the age is rounded down", 300, reply(record_type::A, {kA5}), 5, 3999ms, {2}},
    {"read at once, as stored", 300, reply(record_type::A, {kA5}), 5, 0s, {5}},
    {"TTL 0 is not stored", 300, reply(record_type::A, {with_ttl(kA5, 0)}), 0},
    {"one TTL 0 among others is not stored", 300, reply(record_type::A, {kA30, with_ttl(kA5, 0)}), 0},
    {"OPT is untouched and not in the minimum", 300, reply(record_type::A, {kA30}, {}, {kOpt}), 30, 3s, {27, 5}},
    {"NODATA with an SOA of TTL 900 and MINIMUM 60 lives 60 s; MINIMUM is data",
     300,
     reply(record_type::MX, {}, {testing::soa_record("life.test.", 900, 60)}),
     60,
     3s,
     {897}},
    {"an SOA whose TTL is below its MINIMUM",
     300,
     reply(record_type::MX, {}, {testing::soa_record("life.test.", 40, 600)}),
     40,
     10s,
     {30}},
    {"CNAME 3600 with A 20 lives 20 s", 300, reply(record_type::A, {kCname3600, kA20}), 20, 3s, {3597, 17}},
    {"a top-bit TTL in the answer counts as 0", 300, reply(record_type::A, {with_ttl(kA30, kTopBit | 30)}), 0},
    {"a top-bit MINIMUM counts as 0", 300,
     reply(record_type::MX, {}, {testing::soa_record("life.test.", 900, kTopBit | 60)}), 0},
    {"a top-bit TTL in the additional section reads 0 and does not shorten the life",
     300,
     reply(record_type::A, {kA30}, {}, {with_ttl(testing::a_record("ns.test.", "192.0.2.53"), kTopBit | 7)}),
     30,
     0s,
     {30, 0}},
    {"additional records count down but not into the minimum",
     300,
     reply(record_type::A, {kA30}, {}, {with_ttl(testing::a_record("ns.test.", "192.0.2.53"), 2)}),
     30,
     3s,
     {27, 0}},
    {"ttl_secs 10 over a TTL of 3600", 10, reply(record_type::A, {kA3600}), 10, 3s, {3597}},
    {"no record: ttl_secs", 45, reply(record_type::TXT, {}), 45, 3s, {}},
    {"a ttl_secs beyond any TTL is held at the largest", std::uint64_t{1} << 40, reply(record_type::TXT, {}), kMaxTtl},
};

TEST(DnsCacheLifetime, AnswerLivesAsLongAsItsRecordsAllowAndReadsItsAge) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const auto stored = testing::encode(c.answer);
        // The same lifetime is checked directly, then through the cache, which stores nothing when
        // it is 0.
        EXPECT_EQ(answer_lifetime(Message::parse(stored), c.ttl_secs), c.lifetime);

        TimePoint now = kStart;
        // The clock lambda reads `now` by reference, so assigning `now` moves the cache's time.
        const DnsCache cache(DnsCacheSettings{.ttl_secs = c.ttl_secs}, [&] { return now; });
        Runtime runtime(1);
        // block_on runs the asynchronous set to completion before any read.
        runtime.block_on(cache.set(kKey, stored));
        if (c.lifetime == 0) {
            EXPECT_EQ(cache.memory_size(), 0u);
            EXPECT_FALSE(cache.get_from_memory(kKey, 1));
            continue;
        }
        if (c.lifetime == kMaxTtl) {
            continue;  // the clock does not go that far
        }
        now = kStart + c.probe;
        // The second argument becomes the hit's id; 0x4242 differs from the stored 0x1234, so the
        // rewrite shows.
        const auto hit = cache.get_from_memory(kKey, 0x4242);
        ASSERT_TRUE(hit);
        EXPECT_EQ(Message::parse(*hit).header().id, 0x4242);
        // Each field is its stored TTL minus the whole seconds since the set, floored at 0. So
        // 3999 ms counts as 3 s and turns 5 into 2, and an additional TTL of 2 reads 0 at +3 s.
        EXPECT_EQ(ttls_of(*hit), c.ttls_read);
        // Only the id and the TTL fields differ from the stored bytes.
        EXPECT_EQ(hit->size(), stored.size());
        const auto lifetime = std::chrono::seconds(c.lifetime);
        // Probes one nanosecond either side of the end: for a lifetime of 30, a read at 30 s minus
        // 1 ns still hits and a read at exactly 30 s misses.
        now = kStart + lifetime - 1ns;
        EXPECT_TRUE(cache.get_from_memory(kKey, 1)) << "live until its lifetime is over";
        now = kStart + lifetime;
        EXPECT_FALSE(cache.get_from_memory(kKey, 1)) << "expired at its exact lifetime";
    }
}

// The countdown leaves every byte but the id and the TTL fields as stored: names, classes, data
// (the SOA's MINIMUM among them) and the OPT record.
TEST(DnsCacheLifetime, CountdownChangesNothingButTheTtlFields) {
    const auto stored = testing::encode(
        reply(record_type::A, {kCname3600, kA20}, {testing::soa_record("life.test.", 900, 60)}, {kOpt}));
    // Ages the answer by 3 s; the new id equals the stored 0x1234, so only TTL bytes may differ
    // here.
    const auto aged = rewrite_response_id(stored, 0x1234, 3);
    ASSERT_EQ(aged.size(), stored.size());
    const auto before = Message::parse(stored);
    const auto after = Message::parse(aged);
    // 3600, 20 and 900 each lose 3, while OPT's 5 holds its extended code and flags and stays.
    EXPECT_EQ(ttls_of(aged), (std::vector<std::uint32_t>{3597, 17, 897, 5}));
    std::vector<bool> ttl_byte(stored.size(), false);
    for (const auto section : {before.answers(), before.authorities(), before.additionals()}) {
        for (const auto& record : section) {
            // In a record's wire form, the 4-byte TTL and the 2-byte RDLENGTH sit just before the
            // rdata, so 6 bytes back is the TTL's first byte.
            const auto at = static_cast<std::size_t>(record.rdata.data() - stored.data()) - 6;
            for (std::size_t i = 0; i < 4; ++i) {
                // OPT's TTL bytes stay unmarked, so they must match byte for byte.
                ttl_byte[at + i] = record.type != record_type::OPT;
            }
        }
    }
    for (std::size_t i = 0; i < stored.size(); ++i) {
        if (!ttl_byte[i]) {
            EXPECT_EQ(aged[i], stored[i]) << "byte " << i;
        }
    }
    // The SOA's rdata, MINIMUM included, is unchanged, even though MINIMUM takes part in the
    // lifetime.
    EXPECT_TRUE(std::equal(after.authorities()[0].rdata.begin(), after.authorities()[0].rdata.end(),
                           before.authorities()[0].rdata.begin()));
}

// Bytes that are no message say nothing about how long they hold: they keep the upper bound, and
// their lookups fail as before.
TEST(DnsCacheLifetime, BytesThatAreNoMessageKeepTheUpperBound) {
    // Three bytes cannot hold a 12-byte DNS header, so parsing fails and the lifetime is ttl_secs,
    // held at kMaxTtl when larger.
    const std::vector<std::uint8_t> junk = {1, 2, 3};
    EXPECT_EQ(answer_lifetime(junk, 300), 300u);
    EXPECT_EQ(answer_lifetime(junk, std::uint64_t{1} << 40), kMaxTtl);
}

}  // namespace
}  // namespace tarnwick::dns
