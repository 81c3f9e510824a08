#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "dns/stored_answer.hpp"

namespace tarnwick::dns {

// `now` plus `ttl_secs`, or the clock's end when that would not fit.
std::chrono::steady_clock::time_point saturating_expiry(std::chrono::steady_clock::time_point now,
                                                        std::uint64_t ttl_secs) noexcept;

// The memory tier: key to answer and expiry. An entry is live while `now` is before its expiry.
// Answers are shared, so a hit copies its bytes after every lock is released.
//
// The keys are spread over shards by their hash, each with its own mutex: a lookup of a live entry
// takes only its shard's, so readers on other threads rarely meet. Whatever adds or removes an entry
// also takes the order mutex first, which guards the one expiry order of all shards and the totals.
//
// Bounded twice: past `entry_bound` entries, or past `byte_bound` bytes of keys, answers and
// bookkeeping, a store first drops the expired entries, then those closest to expiry: both are the
// front of the expiry order. An answer larger than the whole byte bound is not kept.
class DnsMemoryCache {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    // What one entry costs besides its key, answer and layout offsets: the map node and bucket, the
    // order node, the shared answer with its layout and control block, and the allocator's headers.
    // Measured with glibc on x86-64: 100,000 entries of 500-byte answers of ten A records and
    // 39-byte keys take 88 MiB resident.
    static constexpr std::size_t kEntryOverhead = 344;
    static constexpr std::size_t kShards = 64;

    DnsMemoryCache(std::size_t entry_bound, std::size_t byte_bound)
        : entry_bound_(entry_bound < 1 ? 1 : entry_bound), byte_bound_(byte_bound) {}
    DnsMemoryCache(const DnsMemoryCache&) = delete;
    DnsMemoryCache& operator=(const DnsMemoryCache&) = delete;

    // The live entry's answer; an expired entry found here is removed.
    CachedAnswer get(std::string_view key, TimePoint now);
    // Inserts or replaces the entry under `key`.
    void set(std::string key, CachedAnswer answer, TimePoint expiry, TimePoint now);
    // Empties the map and hands the freed memory back to the system; returns how many entries it
    // held, live or expired.
    std::size_t clear();
    std::size_t size() const;
    // What the entries cost, as counted against the byte bound.
    std::size_t bytes() const;

    static std::size_t cost(std::string_view key, const CachedAnswer& answer) noexcept {
        return key.size() + (answer ? answer->bytes.size() + answer->layout.heap_bytes() : 0) + kEntryOverhead;
    }

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view key) const noexcept { return std::hash<std::string_view>{}(key); }
    };
    struct Entry;
    using Map = std::unordered_map<std::string, Entry, Hash, std::equal_to<>>;
    // Keys by expiry, earliest first, with their shard; a key points into its map node, which never
    // moves.
    using Order = std::multimap<TimePoint, std::pair<std::size_t, const std::string*>>;
    struct Entry {
        CachedAnswer answer;
        TimePoint expiry;          // also the key of `position`, kept here for lookups
        Order::iterator position;  // changed only under the order mutex
        std::size_t cost = 0;
    };
    // Apart from its neighbours, so that threads on other shards do not share its cache line.
    struct alignas(128) Shard {
        mutable std::mutex mutex;
        Map map;
    };

    static std::size_t shard_of(std::string_view key) noexcept {
        // The map buckets by the low bits; the high ones pick the shard.
        return Hash{}(key) >> (8 * sizeof(std::size_t) - 6);
    }
    static_assert(kShards == 64, "shard_of takes six bits");

    // With the order mutex and the shard's held.
    void erase(Shard& shard, Map::iterator entry);
    bool over_bound() const noexcept { return entries_ > entry_bound_ || bytes_ > byte_bound_; }
    // With the order mutex held.
    void shrink_to_bound(TimePoint now);

    const std::size_t entry_bound_;
    const std::size_t byte_bound_;
    std::array<Shard, kShards> shards_;
    mutable std::mutex order_mutex_;  // taken before any shard's
    Order order_;
    std::size_t entries_ = 0;
    std::size_t bytes_ = 0;
};

}  // namespace tarnwick::dns
