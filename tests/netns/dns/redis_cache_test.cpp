// The answer cache against a real redis-server on loopback.
#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "async/runtime.hpp"
#include "dns/dns_cache.hpp"
#include "dns/dns_service.hpp"
#include "dns/message.hpp"
#include "loopback_servers.hpp"
#include "unit/dns/dns_fixtures.hpp"

namespace tarnwick::dns {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::steady_clock::time_point;

class RedisCache : public ::testing::Test {
protected:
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
    std::vector<std::uint8_t> answer_for(const std::string& name) {
        return testing::answer(name + ".", record_type::A, 0, {testing::a_record(name + ".", "192.0.2.44")});
    }

    testing::RedisServer redis_;
    Runtime runtime_{2};
    TimePoint now_ = TimePoint{} + 5000h;
};

TEST_F(RedisCache, StoreGoesToRedisWithTheLifetimeAndAnotherCacheFindsIt) {
    const auto writer = make(true, 120);
    const auto stored = answer_for("rt.test");
    run(writer.set("tarnwick:dns:rt.test:A", stored));
    EXPECT_EQ(redis_.cli({"EXISTS", "tarnwick:dns:rt.test:A"}), "1");
    const auto ttl = std::stoi(redis_.cli({"TTL", "tarnwick:dns:rt.test:A"}));
    EXPECT_LE(ttl, 120);
    EXPECT_GE(ttl, 118);
    EXPECT_EQ(redis_.cli({"STRLEN", "tarnwick:dns:rt.test:A"}), std::to_string(stored.size()));

    const auto reader = make();  // its own memory map, empty
    const auto hit = run(reader.get("tarnwick:dns:rt.test:A", 0x0A0B));
    ASSERT_TRUE(hit);
    EXPECT_EQ(Message::parse(*hit).header().id, 0x0A0B);
    EXPECT_TRUE(std::equal(hit->begin() + 2, hit->end(), stored.begin() + 2));
    EXPECT_FALSE(run(reader.get("tarnwick:dns:absent.test:A", 1)));
}

TEST_F(RedisCache, RedisHitIsCopiedIntoMemoryWithAFullLifetime) {
    run(make().set("tarnwick:dns:copy.test:A", answer_for("copy.test")));
    const auto reader = make(true, 30);
    now_ += 17s;
    ASSERT_TRUE(run(reader.get("tarnwick:dns:copy.test:A", 1)));
    EXPECT_EQ(reader.memory_size(), 1u);
    redis_.cli({"DEL", "tarnwick:dns:copy.test:A"});
    now_ += 30s - 1ns;
    EXPECT_TRUE(run(reader.get("tarnwick:dns:copy.test:A", 2))) << "live in memory for its own 30 s";
    now_ += 1ns;
    EXPECT_FALSE(run(reader.get("tarnwick:dns:copy.test:A", 3)));
    EXPECT_EQ(reader.memory_size(), 0u);
}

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
