#pragma once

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
#include <vector>

namespace tarnwick::dns {

// An answer as stored, and the instant at which its TTLs were as its bytes say.
struct StoredAnswer {
    std::vector<std::uint8_t> bytes;
    std::chrono::steady_clock::time_point stored_at;
};
using CachedAnswer = std::shared_ptr<const StoredAnswer>;

// `now` plus `ttl_secs`, or the clock's end when that would not fit.
std::chrono::steady_clock::time_point saturating_expiry(std::chrono::steady_clock::time_point now,
                                                        std::uint64_t ttl_secs) noexcept;

// The memory tier: key to answer and expiry. An entry is live while `now` is before its expiry.
// One plain mutex, held only for the map operation; answers are shared, so a hit copies its bytes
// after the lock is released.
//
// Bounded twice: past `entry_bound` entries, or past `byte_bound` bytes of keys, answers and
// bookkeeping, a store first drops the expired entries, then those closest to expiry: both are the
// front of the expiry order. An answer larger than the whole byte bound is not kept.
class DnsMemoryCache {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    // What one entry costs besides its key and answer: the map node and bucket, the order node, the
    // shared answer's control block and the allocator's headers. Measured with glibc on x86-64:
    // 100,000 entries of 500-byte answers and 38-byte keys take 78 MiB resident.
    static constexpr std::size_t kEntryOverhead = 288;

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
        return key.size() + (answer ? answer->bytes.size() : 0) + kEntryOverhead;
    }

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view key) const noexcept { return std::hash<std::string_view>{}(key); }
    };
    struct Entry;
    using Map = std::unordered_map<std::string, Entry, Hash, std::equal_to<>>;
    // Keys by expiry, earliest first; a key points into its map node, which never moves.
    using Order = std::multimap<TimePoint, const std::string*>;
    struct Entry {
        CachedAnswer answer;
        Order::iterator position;  // its key is the expiry
        std::size_t cost = 0;
    };

    void erase(Map::iterator entry);
    bool over_bound() const noexcept { return map_.size() > entry_bound_ || bytes_ > byte_bound_; }
    void shrink_to_bound(TimePoint now);

    const std::size_t entry_bound_;
    const std::size_t byte_bound_;
    mutable std::mutex mutex_;
    Map map_;
    Order order_;
    std::size_t bytes_ = 0;
};

}  // namespace tarnwick::dns
