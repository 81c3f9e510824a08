// The answer cache against a real redis-server on loopback.
#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "async/runtime.hpp"
#include "dns/dns_cache.hpp"
#include "dns/dns_service.hpp"
#include "dns/message.hpp"
#include "dns/message_rules.hpp"
#include "loopback_servers.hpp"
#include "unit/dns/dns_fixtures.hpp"

namespace tarnwick::dns {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::steady_clock::time_point;

// Reads only the first answer record's TTL; each answer_for result has exactly one A record, so
// that TTL is the one the cache ages on a read.
std::uint32_t ttl_of(const std::vector<std::uint8_t>& wire) { return Message::parse(wire).answers()[0].ttl; }

// Each test gets its own redis-server, a two-thread runtime and a clock the test moves; the clock
// reaches the caches only through make's lambda.
class RedisCache : public ::testing::Test {
protected:
    // Every call returns a cache with its own empty memory tier, so a second cache over the same
    // server can only find what Redis holds; the lambda captures this, so no cache may outlive the
    // fixture.
    DnsCache make(bool enabled = true, std::uint64_t ttl_secs = 120) {
        return DnsCache(
            DnsCacheSettings{
                .enabled = enabled, .ttl_secs = ttl_secs, .redis_addr = redis_.address(), .redis_timeout = 2s},
            [this] { return now_; });
    }
    template <typename T>
    T run(Task<T> task) {
        return runtime_.block_on(std::move(task));
    }
    // Its TTL of an hour leaves the lifetime to `ttl_secs`.
    std::vector<std::uint8_t> answer_for(const std::string& name) {
        // With a TTL of 3600 here and lifetimes of 120 or 30, a read's age shows as 3600 minus the
        // TTL it returns.
        auto record = testing::a_record(name + ".", "192.0.2.44");
        record.ttl = 3600;
        return testing::answer(name + ".", record_type::A, 0, {record});
    }

    // Declared before runtime_, so it is destroyed after it: the server is still up while the
    // runtime winds down.
    testing::RedisServer redis_;
    Runtime runtime_{2};
    // Only the caches read this clock and Redis expires keys by its own, so moving now_ ages just
    // the memory tier.
    TimePoint now_ = TimePoint{} + 5000h;
};

// The stored lifetime is the lower of ttl_secs and the answer's TTL, 120 here; the TTL bounds
// leave Redis 2 s of its own clock.
TEST_F(RedisCache, StoreGoesToRedisWithTheLifetimeAndAnotherCacheFindsIt) {
    const auto writer = make(true, 120);
    const auto stored = answer_for("rt.test");
    run(writer.set("tarnwick:dns:rt.test:A", stored));
    EXPECT_EQ(redis_.cli({"EXISTS", "tarnwick:dns:rt.test:A"}), "1");
    const auto ttl = std::stoi(redis_.cli({"TTL", "tarnwick:dns:rt.test:A"}));
    EXPECT_LE(ttl, 120);
    EXPECT_GE(ttl, 118);
    EXPECT_EQ(redis_.cli({"STRLEN", "tarnwick:dns:rt.test:A"}), std::to_string(stored.size()));

    // Its memory tier starts empty, so this hit has to come from Redis.
    const auto reader = make();  // its own memory map, empty
    const auto hit = run(reader.get("tarnwick:dns:rt.test:A", 0x0A0B));
    ASSERT_TRUE(hit);
    EXPECT_EQ(Message::parse(*hit).header().id, 0x0A0B);
    // As old as the key, whose clock ran on while the test looked at it: nothing else changed.
    const auto read = ttl_of(*hit);
    EXPECT_GE(read, 3600u - 2u);
    // The whole hit equals the stored answer with the requested id and every TTL lowered by its
    // age; read = 3599, for example, means 1 s old.
    EXPECT_EQ(*hit, rewrite_response_id(stored, 0x0A0B, 3600 - read));
    EXPECT_FALSE(run(reader.get("tarnwick:dns:absent.test:A", 1)));
}

// PEXPIRE sets the remaining life the reader sees, from which it derives the age and the memory
// copy's expiry.
TEST_F(RedisCache, RedisHitIsAsOldAsTheKeyAndItsMemoryCopyEndsWithIt) {
    const std::string key = "tarnwick:dns:copy.test:A";
    run(make().set(key, answer_for("copy.test")));
    // As if written 115 s ago: 5 s of its 120 are left. Redis's own clock runs on while the test
    // talks to it; the bounds below leave it 2 s for that.
    redis_.cli({"PEXPIRE", key, "5000"});
    const auto reader = make();
    const auto hit = run(reader.get(key, 1));
    ASSERT_TRUE(hit);
    // 5 s left of 120 means 115 s old, so the TTL is at most 3485 and 3483 if Redis's clock ran 2
    // s meanwhile.
    EXPECT_LE(ttl_of(*hit), 3600u - 115u);
    EXPECT_GE(ttl_of(*hit), 3600u - 117u);
    EXPECT_EQ(reader.memory_size(), 1u);
    // With the key deleted, the next read can only come from the memory copy.
    redis_.cli({"DEL", key});
    // 3 s later on the cache's clock the copy is 118 s old, or 119 s if Redis's clock had run on.
    now_ += 3s;
    const auto copy = run(reader.get(key, 2));
    ASSERT_TRUE(copy) << "live in memory for what the key had left";
    EXPECT_LE(ttl_of(*copy), 3600u - 118u);
    EXPECT_GE(ttl_of(*copy), 3600u - 119u);
    // 5 s in all reaches the copy's expiry: the read misses and the entry leaves memory too.
    now_ += 2s;
    EXPECT_FALSE(run(reader.get(key, 3))) << "gone with the key's 5 s";
    EXPECT_EQ(reader.memory_size(), 0u);
}

// A cache capped at 30 s refuses a key with 120 s left rather than serve an entry older than it
// allows, and does not copy it to memory.
TEST_F(RedisCache, AnEntryThatOutlivesItsAnswerIsAMissAndTheNextStoreReplacesIt) {
    const std::string key = "tarnwick:dns:outlives.test:A";
    run(make(true, 120).set(key, answer_for("outlives.test")));
    const auto shorter = make(true, 30);
    EXPECT_FALSE(run(shorter.get(key, 1))) << "120 s left where 30 s are allowed";
    EXPECT_EQ(shorter.memory_size(), 0u);
    run(shorter.set(key, answer_for("outlives.test")));
    const auto ttl = std::stoi(redis_.cli({"TTL", key}));
    EXPECT_LE(ttl, 30);
    EXPECT_GE(ttl, 28);
    // The rewritten key has at most 30 s left, within the cap, so a fresh 30 s cache now takes it.
    EXPECT_TRUE(run(make(true, 30).get(key, 2)));
}

TEST_F(RedisCache, AnAnswerThatMustNotBeCachedIsNotWritten) {
    const std::string key = "tarnwick:dns:zero.test:A";
    auto record = testing::a_record("zero.test.", "192.0.2.45");
    record.ttl = 0;
    const auto cache = make();
    run(cache.set(key, testing::answer("zero.test.", record_type::A, 0, {record})));
    EXPECT_EQ(redis_.cli({"EXISTS", key}), "0");
    EXPECT_EQ(cache.memory_size(), 0u);
}

// Three entries went to both tiers and one to memory only, so memory counts 4 and Redis 3;
// other:key lies outside the pattern and stays.
TEST_F(RedisCache, ClearDeletesOnlyTheDaemonsKeysAndCountsBothTiers) {
    const auto cache = make();
    for (const char* name : {"one.test", "two.test", "three.test"}) {
        run(cache.set(std::string("tarnwick:dns:") + name + ":A", answer_for(name)));
    }
    redis_.cli({"SET", "other:key", "kept"});
    cache.set_memory("tarnwick:dns:memory-only.test:A", answer_for("memory-only.test"));
    const auto counts = run(cache.clear());
    EXPECT_EQ(counts.memory_removed, 4u);
    EXPECT_EQ(counts.redis_removed, 3u);
    EXPECT_EQ(redis_.cli({"KEYS", "tarnwick:dns:*"}), "");
    EXPECT_EQ(redis_.cli({"GET", "other:key"}), "kept");
    EXPECT_EQ(run(cache.clear()).redis_removed, 0u) << "nothing left: no DEL, count 0";
}

// The disabled cache skips Redis on get and set and keeps nothing in memory either, yet its clear
// still removes the key the enabled cache wrote.
TEST_F(RedisCache, OffNeitherReadsNorWritesRedisButClearStillDeletes) {
    const auto enabled = make(true);
    run(enabled.set("tarnwick:dns:present.test:A", answer_for("present.test")));
    const auto off = make(false);
    EXPECT_FALSE(run(off.get("tarnwick:dns:present.test:A", 1)));
    run(off.set("tarnwick:dns:new.test:A", answer_for("new.test")));
    EXPECT_EQ(redis_.cli({"EXISTS", "tarnwick:dns:new.test:A"}), "0");
    EXPECT_EQ(off.memory_size(), 0u);
    EXPECT_EQ(run(off.clear()).redis_removed, 1u);
    EXPECT_EQ(redis_.cli({"EXISTS", "tarnwick:dns:present.test:A"}), "0");
}

// Cache enabled is left at its default, which the expected result shows as on; one set fills both
// tiers, so each count is 1.
TEST_F(RedisCache, ServiceClearReportsEnabledAndBothCounts) {
    config::DnsConfig dns;
    dns.bind = "127.0.0.1:5353";
    dns.upstreams = {"127.0.0.1:5354"};
    dns.dashboard.enabled = false;
    dns.cache.redis_addr = "redis://" + redis_.address().to_string() + "/";
    const auto service = DnsService::create(runtime_.executor(), runtime_.blocking_executor(), dns, {}, {}, {}, {});
    run(service.cache.set("tarnwick:dns:svc.test:A", answer_for("svc.test")));
    EXPECT_EQ(run(service.clear_cache()),
              (DnsCacheClearResult{.enabled = true, .memory_removed = 1, .redis_removed = 1}));
}

}  // namespace
}  // namespace tarnwick::dns
