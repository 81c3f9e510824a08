/*
 * Checks the bounded in-memory answer cache and the memory tier of DnsCache built on it. Every
 * store and lookup is handed the current instant, so the tests move time by adding offsets to
 * kStart instead of sleeping. An entry counts as expired from its expiry instant onward, and a
 * lookup that finds it expired drops it. When a store passes the entry bound or the byte bound,
 * expired entries go first, then the entries whose expiry is earliest. The DnsCache tests read
 * time from a clock lambda that returns now_, and they run each returned task to completion on a
 * one-thread runtime.
 */
#include <chrono>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "async/runtime.hpp"
#include "common/error.hpp"
#include "dns/dns_cache.hpp"
#include "dns/dns_memory_cache.hpp"
#include "dns_fixtures.hpp"

namespace tarnwick::dns {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::steady_clock::time_point;

// A fixed instant well past the clock's zero. Each test passes offsets of it as "now", so expiry
// is tested without real time passing.
const TimePoint kStart = TimePoint{} + 1000h;
// The largest size_t as byte bound leaves the entry count as the only bound that can force
// evictions in the tests that pass it.
constexpr std::size_t kNoByteBound = std::numeric_limits<std::size_t>::max();

// Wraps the given bytes in a shared, immutable StoredAnswer stamped with kStart. Because the
// answer is a shared pointer, one answer can be stored under many keys.
CachedAnswer bytes(std::initializer_list<std::uint8_t> values) {
    return std::make_shared<const StoredAnswer>(StoredAnswer{values, kStart});
}

// The expiry instant is exclusive: 1 ns before 10 s the entry is live, and at exactly 10 s the
// lookup both misses and removes it, so size drops from 1 to 0.
TEST(DnsMemoryCache, EntryIsLiveUntilItsExpiryInstantAndRemovedThere) {
    DnsMemoryCache cache(10, kNoByteBound);
    cache.set("k", bytes({1, 2}), kStart + 10s, kStart);
    ASSERT_NE(cache.get("k", kStart + 10s - 1ns), nullptr);
    EXPECT_EQ(cache.get("k", kStart + 10s - 1ns)->bytes, std::vector<std::uint8_t>({1, 2}));
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_EQ(cache.get("k", kStart + 10s), nullptr);
    EXPECT_EQ(cache.size(), 0u) << "the expired entry goes when its own lookup finds it";
    EXPECT_EQ(cache.get("missing", kStart), nullptr);
}

// The second store at 0.5 s replaces the answer and moves the expiry from 1 s to 5 s. At 4 s the
// key is still live, which it would not be under the old 1 s expiry.
TEST(DnsMemoryCache, StoreReplacesAnswerAndExpiry) {
    DnsMemoryCache cache(10, kNoByteBound);
    cache.set("k", bytes({1}), kStart + 1s, kStart);
    cache.set("k", bytes({2}), kStart + 5s, kStart + 500ms);
    EXPECT_EQ(cache.size(), 1u);
    ASSERT_NE(cache.get("k", kStart + 4s), nullptr);
    EXPECT_EQ(cache.get("k", kStart + 4s)->bytes, std::vector<std::uint8_t>({2}));
}

// At 50 s, a and b are past their 1 s and 2 s expiries, yet the count is 3 because only 3 of the
// 10 allowed entries are used. clear returns how many entries it removed.
TEST(DnsMemoryCache, ExpiredEntriesStayUntilLookedUpClearedOrPastTheBound) {
    DnsMemoryCache cache(10, kNoByteBound);
    cache.set("a", bytes({1}), kStart + 1s, kStart);
    cache.set("b", bytes({2}), kStart + 2s, kStart);
    cache.set("c", bytes({3}), kStart + 100s, kStart + 50s);  // a and b expired, the bound not reached
    EXPECT_EQ(cache.size(), 3u);
    EXPECT_EQ(cache.clear(), 3u) << "live and expired entries are counted";
    EXPECT_EQ(cache.size(), 0u);
    EXPECT_EQ(cache.clear(), 0u);
}

// Bound 3. At 10.5 s, a (expiry 10 s) is expired, so storing d evicts it. At 10.6 s the expiries
// are b 11 s, c 12 s and d 20 s, none passed, so storing e evicts b, the earliest. Re-storing c
// gives it 30 s, which leaves d at 20 s as the earliest, so storing f evicts d.
TEST(DnsMemoryCache, PastTheBoundExpiredGoFirstThenThoseClosestToExpiry) {
    DnsMemoryCache cache(3, kNoByteBound);
    cache.set("a", bytes({1}), kStart + 10s, kStart);
    cache.set("b", bytes({2}), kStart + 11s, kStart + 1s);
    cache.set("c", bytes({3}), kStart + 12s, kStart + 2s);
    // At 10.5 s, a is expired: the fourth store drops it and nothing else.
    cache.set("d", bytes({4}), kStart + 20s, kStart + 10500ms);
    EXPECT_EQ(cache.size(), 3u);
    EXPECT_EQ(cache.get("a", kStart + 10500ms), nullptr);
    // Nothing expired at 10.6 s: b, closest to expiry, gives way.
    cache.set("e", bytes({5}), kStart + 21s, kStart + 10600ms);
    EXPECT_EQ(cache.size(), 3u);
    EXPECT_EQ(cache.get("b", kStart + 10600ms), nullptr);
    for (const char* live : {"c", "d", "e"}) {
        EXPECT_NE(cache.get(live, kStart + 10600ms), nullptr) << live;
    }
    // A replaced entry moves to the far end: c is refreshed, so d goes next.
    cache.set("c", bytes({6}), kStart + 30s, kStart + 10700ms);
    cache.set("f", bytes({7}), kStart + 31s, kStart + 10800ms);
    EXPECT_EQ(cache.get("d", kStart + 10800ms), nullptr);
    EXPECT_NE(cache.get("c", kStart + 10800ms), nullptr);
}

// Lifetimes differ by answer: the order is the expiry's, not the store's.
TEST(DnsMemoryCache, PastTheBoundTheEarliestExpiryGoesWhateverTheOrderOfStores) {
    // Trace: when next is stored, short (5 s) is not yet expired but has the earliest expiry, so
    // it goes. When last is stored, the expiries are long 3600 s, middle 300 s and next 60 s, so
    // next goes. Re-storing long with 10 s then makes it the first to go when fresh arrives.
    DnsMemoryCache cache(3, kNoByteBound);
    cache.set("long", bytes({1}), kStart + 3600s, kStart);
    cache.set("short", bytes({2}), kStart + 5s, kStart + 1s);
    cache.set("middle", bytes({3}), kStart + 300s, kStart + 2s);
    cache.set("next", bytes({4}), kStart + 60s, kStart + 3s);
    EXPECT_EQ(cache.get("short", kStart + 3s), nullptr) << "stored second, expires first";
    cache.set("last", bytes({5}), kStart + 600s, kStart + 4s);
    EXPECT_EQ(cache.get("next", kStart + 4s), nullptr) << "stored last but one, expires next";
    for (const char* live : {"long", "middle", "last"}) {
        EXPECT_NE(cache.get(live, kStart + 4s), nullptr) << live;
    }
    // A replaced entry takes its new expiry: long, now the shortest, goes next.
    cache.set("long", bytes({6}), kStart + 10s, kStart + 5s);
    cache.set("fresh", bytes({7}), kStart + 900s, kStart + 6s);
    EXPECT_EQ(cache.get("long", kStart + 6s), nullptr);
    EXPECT_EQ(cache.size(), 3u);
}

// 200,000 stores at 1 µs steps, each living 300 s, so nothing expires during the loop and expiry
// order equals store order. The size peaks at exactly 100,000, keys 0 to 99,999 are evicted and
// keys 100,000 to 199,999 remain.
TEST(DnsMemoryCache, BoundHoldsUnderTwoHundredThousandUniqueKeys) {
    constexpr std::size_t kBound = 100'000;
    DnsMemoryCache cache(kBound, kNoByteBound);
    const auto answer = bytes({1, 2, 3});
    std::size_t largest = 0;
    for (std::size_t i = 0; i < 200'000; ++i) {
        const auto now = kStart + std::chrono::microseconds(i);
        cache.set("tarnwick:dns:" + std::to_string(i) + ".test:A", answer, now + 300s, now);
        largest = std::max(largest, cache.size());
    }
    EXPECT_EQ(largest, kBound);
    const auto end = kStart + 200'000us;
    EXPECT_EQ(cache.get("tarnwick:dns:0.test:A", end), nullptr);
    EXPECT_EQ(cache.get("tarnwick:dns:99999.test:A", end), nullptr);
    EXPECT_NE(cache.get("tarnwick:dns:100000.test:A", end), nullptr);
    EXPECT_NE(cache.get("tarnwick:dns:199999.test:A", end), nullptr);
}

// Builds an answer of exactly size bytes, so byte accounting can be checked against cost.
CachedAnswer of_size(std::size_t size) {
    return std::make_shared<const StoredAnswer>(StoredAnswer{std::vector<std::uint8_t>(size, 0xAB), kStart});
}

TEST(DnsMemoryCache, PastTheByteBoundThoseClosestToExpiryGo) {
    // cost gives what one entry is charged for the byte bound. The byte bound is set to three such
    // entries and the count bound to 100, so only the byte bound evicts. The expectations below
    // require cost to be a fixed part plus the answer length: of_size(100 + hundred) then costs 2
    // * hundred.
    const std::size_t hundred = DnsMemoryCache::cost("a", of_size(100));
    DnsMemoryCache cache(100, 3 * hundred);
    for (const char* key : {"a", "b", "c"}) {
        cache.set(key, of_size(100), kStart + 10s, kStart);
    }
    EXPECT_EQ(cache.size(), 3u);
    EXPECT_EQ(cache.bytes(), 3 * hundred);
    // a, b and c all expire at 10 s. On this tie, a, the first stored, is the one evicted.
    cache.set("d", of_size(100), kStart + 11s, kStart + 1s);
    EXPECT_EQ(cache.get("a", kStart + 1s), nullptr) << "the oldest makes room";
    EXPECT_EQ(cache.bytes(), 3 * hundred);
    // A larger answer under a kept key counts at its new size, twice the others': b gives way.
    cache.set("d", of_size(100 + hundred), kStart + 12s, kStart + 2s);
    EXPECT_EQ(cache.size(), 2u);
    EXPECT_EQ(cache.get("b", kStart + 2s), nullptr);
    EXPECT_NE(cache.get("c", kStart + 2s), nullptr);
    EXPECT_EQ(cache.bytes(), 3 * hundred);
    // An answer beyond the whole bound is not kept, drops the entry it would replace, and spares
    // the others.
    cache.set("d", of_size(3 * hundred), kStart + 13s, kStart + 3s);
    EXPECT_EQ(cache.get("d", kStart + 3s), nullptr);
    EXPECT_NE(cache.get("c", kStart + 3s), nullptr);
    EXPECT_EQ(cache.bytes(), hundred);
    EXPECT_EQ(cache.clear(), 1u);
    EXPECT_EQ(cache.bytes(), 0u);
}

// The default bounds against the two loads they were chosen for.
TEST(DnsMemoryCache, DefaultBoundsKeepOrdinaryAnswersAndCapLargeOnes) {
    // Case one needs the default count bound of at least 100,000 and a default byte bound above
    // 100,000 entries of 500 bytes. In case two, 30,000 answers of 3,900 bytes pass the byte
    // bound, so the oldest names are evicted and the newest is kept.
    const DnsCacheSettings defaults;
    const struct {
        const char* name;
        std::size_t answer_size;
        std::size_t names;
        bool all_kept;
    } cases[] = {
        {"100,000 answers of 500 bytes", 500, 100'000, true},
        {"answers of 3.9 KB, past the byte bound", 3900, 30'000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DnsMemoryCache cache(defaults.memory_bound, defaults.memory_byte_bound);
        // One shared buffer backs every entry, yet each entry is charged its full cost, so the
        // byte bound is reached as if the answers were separate.
        const auto answer = of_size(c.answer_size);  // one buffer; each entry is counted at its size
        for (std::size_t i = 0; i < c.names; ++i) {
            const auto now = kStart + std::chrono::microseconds(i);
            cache.set("tarnwick:dns:host-" + std::to_string(i) + ".example.test:A", answer, now + 300s, now);
        }
        const auto end = kStart + std::chrono::microseconds(c.names);
        EXPECT_LE(cache.bytes(), defaults.memory_byte_bound);
        EXPECT_NE(cache.get("tarnwick:dns:host-" + std::to_string(c.names - 1) + ".example.test:A", end), nullptr);
        if (c.all_kept) {
            EXPECT_EQ(cache.size(), c.names);
            EXPECT_NE(cache.get("tarnwick:dns:host-0.example.test:A", end), nullptr);
        } else {
            // Eviction stops as soon as the new entry fits, so the total stays within one entry's
            // cost of the bound. The 64 bytes of slack cover the key, which the empty-key cost
            // leaves out.
            EXPECT_GT(cache.bytes(), defaults.memory_byte_bound - DnsMemoryCache::cost("", answer) - 64)
                << "full up to the bound";
            EXPECT_EQ(cache.get("tarnwick:dns:host-0.example.test:A", end), nullptr);
        }
    }
}

// saturating_expiry adds a TTL in seconds to now. Adding the uint64 maximum or 2^62 seconds, or
// adding 5 s to max - 1 s, would overflow the clock's duration, so each clamps to TimePoint::max.
// An entry given that expiry is still live at max - 1 ns.
TEST(DnsMemoryCache, ExpirySaturatesInsteadOfWrapping) {
    const auto max = TimePoint::max();
    EXPECT_EQ(saturating_expiry(kStart, std::numeric_limits<std::uint64_t>::max()), max);
    EXPECT_EQ(saturating_expiry(kStart, std::uint64_t{1} << 62), max);
    EXPECT_EQ(saturating_expiry(kStart, 300), kStart + 300s);
    EXPECT_EQ(saturating_expiry(max - 1s, 5), max);
    DnsMemoryCache cache(10, kNoByteBound);
    cache.set("k", bytes({1}), saturating_expiry(kStart, std::numeric_limits<std::uint64_t>::max()), kStart);
    EXPECT_NE(cache.get("k", max - 1ns), nullptr);
}

// Threads that store and look up at once, on keys spread over every shard: the bounds hold in
// total, and the expiry order is one for all shards.
TEST(DnsMemoryCache, BoundsHoldInTotalUnderConcurrentStoresAndLookups) {
    // 8 threads × 2000 keys give 16,000 stores into a bound of 1000 entries. The byte bound is
    // 1000 entries of the same cost, so both bounds are reached together.
    constexpr std::size_t kBound = 1000;
    constexpr int kThreads = 8;
    constexpr int kKeysEach = 2000;
    const auto answer = bytes({1, 2, 3});
    // The thread number is a single digit and the index is zero-padded to five digits, so every
    // key has the same length and the same cost, each.
    const auto key = [](int thread, int i) { return fmt::format("tarnwick:dns:t{}-{:05}.test:A", thread, i); };
    const std::size_t each = DnsMemoryCache::cost(key(0, 0), answer);
    DnsMemoryCache cache(kBound, kBound * each);
    {
        // The jthreads join when this block ends, so the checks below see every store done.
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < kKeysEach; ++i) {
                    // Later stores expire later, whatever their thread.
                    const auto at = kStart + std::chrono::microseconds(i);
                    cache.set(key(t, i), answer, at + 300s, at);
                    (void)cache.get(key((t + 1) % kThreads, i), at);
                }
            });
        }
    }
    // After all 16,000 stores, the count and the byte total sit exactly at the bound, with no
    // shard overshooting.
    EXPECT_EQ(cache.size(), kBound);
    EXPECT_EQ(cache.bytes(), kBound * each);
    // Those kept are the latest stores of every thread, not the latest of some shards.
    const auto end = kStart + std::chrono::microseconds(kKeysEach);
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_NE(cache.get(key(t, kKeysEach - 1), end), nullptr) << t;
        EXPECT_EQ(cache.get(key(t, 0), end), nullptr) << t;
    }
    EXPECT_EQ(cache.clear(), kBound);
    EXPECT_EQ(cache.bytes(), 0u);
}

// DnsCache without Redis, on a clock the test moves.
class DnsCacheMemoryTier : public ::testing::Test {
protected:
    // Builds a cache with a 60 s TTL whose clock lambda captures this and returns now_. Moving
    // now_ moves the cache's time, and the cache must not outlive the fixture.
    DnsCache make(bool enabled) {
        return DnsCache(DnsCacheSettings{.enabled = enabled, .ttl_secs = 60}, [this] { return now_; });
    }
    template <typename T>
    T run(Task<T> task) {
        return runtime_.block_on(std::move(task));
    }

    // A single-threaded runtime on which run blocks until each task finishes.
    Runtime runtime_{1};
    TimePoint now_ = kStart;
};

// A hit rewrites the first two bytes to the requested id in big-endian order, so 0xBEEF reads as
// 0xBE then 0xEF, and leaves every other byte as stored. After 60 s, the TTL, the entry expires
// and the lookup removes it.
TEST_F(DnsCacheMemoryTier, HitCarriesTheQueryIdAndEveryOtherByteAsStored) {
    auto cache = make(true);
    const auto stored =
        testing::answer("www.example.test.", record_type::A, 0, {testing::a_record("www.example.test.", "192.0.2.1")});
    run(cache.set("tarnwick:dns:www.example.test:A", stored));
    const auto hit = run(cache.get("tarnwick:dns:www.example.test:A", 0xBEEF));
    ASSERT_TRUE(hit);
    ASSERT_EQ(hit->size(), stored.size());
    EXPECT_EQ((*hit)[0], 0xBE);
    EXPECT_EQ((*hit)[1], 0xEF);
    EXPECT_TRUE(std::equal(hit->begin() + 2, hit->end(), stored.begin() + 2));
    now_ += 60s;
    EXPECT_FALSE(run(cache.get("tarnwick:dns:www.example.test:A", 1))) << "expired at its instant";
    EXPECT_EQ(cache.memory_size(), 0u);
}

// The copy and the original share one memory map, so a store through the copy is found through the
// original.
TEST_F(DnsCacheMemoryTier, CopiesShareTheMemoryMap) {
    auto cache = make(true);
    const DnsCache copy = cache;
    run(copy.set("tarnwick:dns:a.test:A", testing::query("a.test.", record_type::A)));
    EXPECT_TRUE(cache.get_from_memory("tarnwick:dns:a.test:A", 1));
}

TEST_F(DnsCacheMemoryTier, MemoryLookupWithoutWaitingGivesTheIdOrNothing) {
    auto cache = make(true);
    const auto stored = testing::answer("m.test.", record_type::A, 0, {testing::a_record("m.test.", "192.0.2.3")});
    cache.set_memory("tarnwick:dns:m.test:A", stored);
    const auto hit = cache.get_from_memory("tarnwick:dns:m.test:A", 0xCAFE);
    ASSERT_TRUE(hit);
    EXPECT_EQ(Message::parse(*hit).header().id, 0xCAFE);
    EXPECT_TRUE(std::equal(hit->begin() + 2, hit->end(), stored.begin() + 2));
    EXPECT_FALSE(cache.get_from_memory("tarnwick:dns:other.test:A", 1));
    cache.set_memory("tarnwick:dns:bad.test:A", {1, 2, 3});
    EXPECT_THROW(cache.get_from_memory("tarnwick:dns:bad.test:A", 1), Error);
    now_ += 60s;
    EXPECT_FALSE(cache.get_from_memory("tarnwick:dns:m.test:A", 1)) << "expired at its instant";
    EXPECT_EQ(cache.memory_size(), 1u) << "the expired entry looked up went, the other stays";

    // With the cache off, set_memory still stores the entry, but lookups never read it.
    auto off = make(false);
    off.set_memory("tarnwick:dns:m.test:A", stored);
    EXPECT_FALSE(off.get_from_memory("tarnwick:dns:m.test:A", 1)) << "a cache that is off never looks";
}

// Off, the direct set_memory store goes in while the async set does not. clear still removes that
// one entry, and with no Redis, redis_removed stays empty.
TEST_F(DnsCacheMemoryTier, OffStoresNothingAndFindsNothingButClearStillEmpties) {
    auto cache = make(false);
    cache.set_memory("tarnwick:dns:a.test:A", testing::query("a.test.", record_type::A));
    run(cache.set("tarnwick:dns:b.test:A", testing::query("b.test.", record_type::A)));
    EXPECT_EQ(cache.memory_size(), 1u) << "only the direct memory store went in";
    EXPECT_FALSE(run(cache.get("tarnwick:dns:a.test:A", 7))) << "a cache that is off never looks";
    const auto counts = run(cache.clear());
    EXPECT_EQ(counts.memory_removed, 1u);
    EXPECT_FALSE(counts.redis_removed);
    EXPECT_EQ(cache.memory_size(), 0u);
}

// A failed parse does not remove the entry, so both attempts throw the same error. Only clear
// takes it out, after which the lookup misses.
TEST_F(DnsCacheMemoryTier, StoredBytesThatAreNoMessageFailEveryLookupUntilCleared) {
    auto cache = make(true);
    run(cache.set("tarnwick:dns:bad.test:A", {1, 2, 3}));
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            run(cache.get("tarnwick:dns:bad.test:A", 1));
            ADD_FAILURE() << "a stored answer that does not parse must fail the lookup";
        } catch (const Error& error) {
            EXPECT_EQ(error.message(), "cannot parse cached dns response");
        }
    }
    EXPECT_EQ(run(cache.clear()).memory_removed, 1u);
    EXPECT_FALSE(run(cache.get("tarnwick:dns:bad.test:A", 1)));
}

}  // namespace
}  // namespace tarnwick::dns
