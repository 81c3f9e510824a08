#include "dns/dns_memory_cache.hpp"

#include <malloc.h>
#include <vector>

namespace tarnwick::dns {

std::chrono::steady_clock::time_point saturating_expiry(std::chrono::steady_clock::time_point now,
                                                        std::uint64_t ttl_secs) noexcept {
    using TimePoint = std::chrono::steady_clock::time_point;
    const auto room = std::chrono::duration_cast<std::chrono::seconds>(TimePoint::max() - now).count();
    if (room <= 0 || ttl_secs >= static_cast<std::uint64_t>(room)) {
        return TimePoint::max();
    }
    return now + std::chrono::seconds(static_cast<std::int64_t>(ttl_secs));
}

CachedAnswer DnsMemoryCache::get(std::string_view key, TimePoint now) {
    Shard& shard = shards_[shard_of(key)];
    // A live entry needs only its shard. Removing an expired one needs the order as well, taken
    // first, so the shard is looked at again: a store may have come in between.
    std::unique_lock order_lock(order_mutex_, std::defer_lock);
    while (true) {
        {
            std::lock_guard lock(shard.mutex);
            const auto entry = shard.map.find(key);
            if (entry == shard.map.end()) {
                return nullptr;
            }
            if (now < entry->second.expiry) {
                return entry->second.answer;
            }
            if (order_lock.owns_lock()) {
                erase(shard, entry);
                return nullptr;
            }
        }
        order_lock.lock();
    }
}

void DnsMemoryCache::set(std::string key, CachedAnswer answer, TimePoint expiry, TimePoint now) {
    const std::size_t cost = DnsMemoryCache::cost(key, answer);
    const std::size_t index = shard_of(key);
    Shard& shard = shards_[index];
    std::lock_guard order_lock(order_mutex_);
    {
        std::lock_guard lock(shard.mutex);
        if (cost > byte_bound_) {
            // Making room for it would empty the map; the entry it replaces is out of date as well.
            if (const auto stale = shard.map.find(key); stale != shard.map.end()) {
                erase(shard, stale);
            }
            return;
        }
        auto [entry, inserted] = shard.map.try_emplace(std::move(key));
        if (inserted) {
            entry->second.position = order_.emplace(expiry, std::pair(index, &entry->first));
            ++entries_;
        } else {
            // The order node moves to its new expiry without being freed and allocated again.
            auto node = order_.extract(entry->second.position);
            node.key() = expiry;
            entry->second.position = order_.insert(std::move(node));
            bytes_ -= entry->second.cost;
        }
        entry->second.answer = std::move(answer);
        entry->second.expiry = expiry;
        entry->second.cost = cost;
        bytes_ += cost;
    }
    if (over_bound()) {
        shrink_to_bound(now);
    }
}

std::size_t DnsMemoryCache::clear() {
    std::vector<Map> maps;
    maps.reserve(kShards);
    Order order;
    std::size_t removed = 0;
    {
        std::lock_guard order_lock(order_mutex_);
        for (auto& shard : shards_) {
            std::lock_guard lock(shard.mutex);
            maps.push_back(std::exchange(shard.map, Map()));
        }
        order.swap(order_);
        removed = std::exchange(entries_, 0);
        bytes_ = 0;
    }
    // Freed outside the locks: a full map takes milliseconds to free, and lookups need not wait.
    order.clear();
    maps.clear();
    // Without this, glibc keeps most of a full cache's pages after the clear.
    ::malloc_trim(0);
    return removed;
}

std::size_t DnsMemoryCache::size() const {
    std::lock_guard lock(order_mutex_);
    return entries_;
}

std::size_t DnsMemoryCache::bytes() const {
    std::lock_guard lock(order_mutex_);
    return bytes_;
}

void DnsMemoryCache::erase(Shard& shard, Map::iterator entry) {
    bytes_ -= entry->second.cost;
    --entries_;
    order_.erase(entry->second.position);
    shard.map.erase(entry);
}

void DnsMemoryCache::shrink_to_bound(TimePoint now) {
    while (!order_.empty()) {
        const auto& [expiry, where] = *order_.begin();
        if (expiry > now && !over_bound()) {
            return;
        }
        Shard& shard = shards_[where.first];
        std::lock_guard lock(shard.mutex);
        erase(shard, shard.map.find(*where.second));
    }
}

}  // namespace tarnwick::dns
