// The age of a Redis hit from the key's remaining life, against a scripted peer and a clock the test
// moves.
#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "async/runtime.hpp"
#include "dns/dns_cache.hpp"
#include "dns/message.hpp"
#include "loopback_servers.hpp"
#include "unit/dns/dns_fixtures.hpp"

namespace tarnwick::dns {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedResp;
using TimePoint = std::chrono::steady_clock::time_point;

constexpr const char* kKey = "tarnwick:dns:aged.test:A";
// The cache's clock stays here unless a case moves it.
const TimePoint kStart = TimePoint{} + 2000h;

// A CNAME of TTL 3600 to an A of TTL 20: the answer lives 20 s.
std::vector<std::uint8_t> answer() {
    // The answer lives as long as its shortest TTL, the A record's 20 s, not the CNAME's 3600.
    auto cname = testing::cname_record("aged.test.", "target.test.");
    cname.ttl = 3600;
    auto a = testing::a_record("target.test.", "192.0.2.20");
    a.ttl = 20;
    return testing::answer("aged.test.", record_type::A, 0, {cname, a});
}

// Frames the bytes as a RESP bulk string, length first, then CRLF.
std::string bulk(const std::vector<std::uint8_t>& value) {
    return "$" + std::to_string(value.size()) + "\r\n" + std::string(value.begin(), value.end()) + "\r\n";
}

std::vector<std::uint32_t> ttls_of(const std::vector<std::uint8_t>& wire) {
    std::vector<std::uint32_t> ttls;
    // Kept alive until the loop ends, since the parsed records point into it.
    const auto message = Message::parse(wire);  // the records point into it
    for (const auto& record : message.answers()) {
        ttls.push_back(record.ttl);
    }
    return ttls;
}

// Age is 20 s minus the key's remaining life, in whole seconds rounded down; a remaining life of
// 17500 ms gives 2.5 s, read as 2, so the TTLs drop from {3600, 20} to {3598, 18}.
TEST(RedisLifetime, TheKeysRemainingLifeGivesTheHitsAgeAndItsMemoryCopysExpiry) {
    struct Case {
        const char* name;
        std::string life;  // PTTL's reply
        bool hit;
        std::vector<std::uint32_t> ttls_read;
        std::chrono::milliseconds remaining{0};
    };
    // A missing key, a key without expiry, or more life left than the answer's 20 s is a miss;
    // 290000 ms fits within ttl_secs 300 but not within the 20 s.
    const Case cases[] = {
        {"no such key", ":-2\r\n", false},
        {"a key without expiry", ":-1\r\n", false},
        {"more life left than the answer allows", ":20001\r\n", false},
        {"written for a fixed 300 s, whatever the answer said", ":290000\r\n", false},
        {"just written", ":20000\r\n", true, {3600, 20}, 20000ms},
        {"2.5 s old reads as 2 s", ":17500\r\n", true, {3598, 18}, 17500ms},
        {"nearly over", ":1\r\n", true, {3581, 1}, 1ms},
    };
    const auto stored = answer();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedResp server({{c.life}, {bulk(stored)}});
        TimePoint now = kStart;
        // With ttl_secs 300 above the answer's 20 s, the answer's own lifetime governs.
        const DnsCache cache(DnsCacheSettings{.ttl_secs = 300, .redis_addr = server.address(), .redis_timeout = 2s},
                             [&] { return now; });
        Runtime runtime(1);
        const auto hit = runtime.block_on(cache.get(kKey, 0x5151));
        // PTTL is sent before GET, even for cases that end as misses.
        EXPECT_EQ(server.commands(), (std::vector<std::vector<std::string>>{{"PTTL", kKey}, {"GET", kKey}}));
        if (!c.hit) {
            EXPECT_FALSE(hit);
            EXPECT_EQ(cache.memory_size(), 0u);
            continue;
        }
        ASSERT_TRUE(hit);
        EXPECT_EQ(Message::parse(*hit).header().id, 0x5151);
        EXPECT_EQ(ttls_of(*hit), c.ttls_read);
        ASSERT_EQ(cache.memory_size(), 1u);
        // The memory copy is as old as the key and ends with it: just before, 19.999 s old.
        now = kStart + c.remaining - 1ns;
        const auto copy = cache.get_from_memory(kKey, 1);
        ASSERT_TRUE(copy);
        EXPECT_EQ(ttls_of(*copy), (std::vector<std::uint32_t>{3581, 1}));
        // At the exact expiry the copy is gone; the boundary itself already counts as expired.
        now = kStart + c.remaining;
        EXPECT_FALSE(cache.get_from_memory(kKey, 1));
        // Both memory reads sent nothing to the server.
        EXPECT_EQ(server.commands().size(), 2u) << "the copy was read from memory";
    }
}

// An answer that must not be cached never goes to Redis; one that may goes with its own lifetime.
TEST(RedisLifetime, StoreWritesTheAnswersLifetimeOrNothing) {
    auto zero = testing::a_record("aged.test.", "192.0.2.1");
    zero.ttl = 0;
    const struct {
        const char* name;
        std::vector<std::uint8_t> answer;
        std::optional<std::string> seconds;
    } cases[] = {
        {"lifetime 20", answer(), "20"},
        {"TTL 0", testing::answer("aged.test.", record_type::A, 0, {zero}), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A single +OK, for the one SETEX the storable answer sends.
        ScriptedResp server({{"+OK\r\n"}});
        const DnsCache cache(DnsCacheSettings{.ttl_secs = 300, .redis_addr = server.address(), .redis_timeout = 2s});
        Runtime runtime(1);
        runtime.block_on(cache.set(kKey, c.answer));
        if (!c.seconds) {
            // A TTL of 0 sends no command at all and stores nothing in memory.
            EXPECT_TRUE(server.commands().empty());
            EXPECT_EQ(cache.memory_size(), 0u);
            continue;
        }
        // SETEX carries the lifetime as decimal seconds and the answer's bytes unchanged.
        EXPECT_EQ(server.commands(), (std::vector<std::vector<std::string>>{
                                         {"SETEX", kKey, *c.seconds, std::string(c.answer.begin(), c.answer.end())}}));
        EXPECT_EQ(cache.memory_size(), 1u);
    }
}

}  // namespace
}  // namespace tarnwick::dns
