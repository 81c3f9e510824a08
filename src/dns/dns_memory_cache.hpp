#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tarnwick::dns {

using CachedAnswer = std::shared_ptr<const std::vector<std::uint8_t>>;

// `now` plus `ttl_secs`, or the clock's end when that would not fit.
std::chrono::steady_clock::time_point saturating_expiry(std::chrono::steady_clock::time_point now,
                                                        std::uint64_t ttl_secs) noexcept;

// The memory tier: key to answer and expiry. An entry is live while `now` is before its expiry.
// One plain mutex, held only for the map operation; answers are shared, so a hit copies its bytes
// after the lock is released.
//
// Past `bound` entries a store first drops the expired ones, then those closest to expiry. Every
// entry gets the same lifetime from a monotonic clock, so insertion order is expiry order and both
// are the front of one list.
class DnsMemoryCache {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    explicit DnsMemoryCache(std::size_t bound) : bound_(bound < 1 ? 1 : bound) {}
    DnsMemoryCache(const DnsMemoryCache&) = delete;
    DnsMemoryCache& operator=(const DnsMemoryCache&) = delete;

    // The live entry's answer; an expired entry found here is removed.
    CachedAnswer get(std::string_view key, TimePoint now);
    // Inserts or replaces the entry under `key`.
    void set(std::string key, CachedAnswer answer, TimePoint expiry, TimePoint now);
    // Empties the map; returns how many entries it held, live or expired.
    std::size_t clear();
    std::size_t size() const;

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view key) const noexcept { return std::hash<std::string_view>{}(key); }
    };
    struct Entry;
    using Map = std::unordered_map<std::string, Entry, Hash, std::equal_to<>>;
    // Keys in expiry order; a key points into its map node, which never moves.
    using Order = std::list<const std::string*>;
    struct Entry {
        CachedAnswer answer;
        TimePoint expiry;
        Order::iterator position;
    };

    void erase(Map::iterator entry);
    void shrink_to_bound(TimePoint now);

    const std::size_t bound_;
    mutable std::mutex mutex_;
    Map map_;
    Order order_;
};

}  // namespace tarnwick::dns
