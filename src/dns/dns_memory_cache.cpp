#include "dns/dns_memory_cache.hpp"

#include <malloc.h>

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
    std::lock_guard lock(mutex_);
    const auto entry = map_.find(key);
    if (entry == map_.end()) {
        return nullptr;
    }
    if (now < entry->second.position->first) {
        return entry->second.answer;
    }
    erase(entry);
    return nullptr;
}

void DnsMemoryCache::set(std::string key, CachedAnswer answer, TimePoint expiry, TimePoint now) {
    const std::size_t cost = DnsMemoryCache::cost(key, answer);
    std::lock_guard lock(mutex_);
    if (cost > byte_bound_) {
        // Making room for it would empty the map; the entry it replaces is out of date as well.
        if (const auto stale = map_.find(key); stale != map_.end()) {
            erase(stale);
        }
        return;
    }
    auto [entry, inserted] = map_.try_emplace(std::move(key));
    if (inserted) {
        entry->second.position = order_.emplace(expiry, &entry->first);
    } else {
        // The order node moves to its new expiry without being freed and allocated again.
        auto node = order_.extract(entry->second.position);
        node.key() = expiry;
        entry->second.position = order_.insert(std::move(node));
        bytes_ -= entry->second.cost;
    }
    entry->second.answer = std::move(answer);
    entry->second.cost = cost;
    bytes_ += cost;
    if (over_bound()) {
        shrink_to_bound(now);
    }
}

std::size_t DnsMemoryCache::clear() {
    Map map;
    Order order;
    {
        std::lock_guard lock(mutex_);
        map.swap(map_);
        order.swap(order_);
        bytes_ = 0;
    }
    const std::size_t removed = map.size();
    // Freed outside the lock: a full map takes milliseconds to free, and lookups need not wait.
    order.clear();
    map = Map();
    // Without this, glibc keeps most of a full cache's pages after the clear.
    ::malloc_trim(0);
    return removed;
}

std::size_t DnsMemoryCache::size() const {
    std::lock_guard lock(mutex_);
    return map_.size();
}

std::size_t DnsMemoryCache::bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
}

void DnsMemoryCache::erase(Map::iterator entry) {
    bytes_ -= entry->second.cost;
    order_.erase(entry->second.position);
    map_.erase(entry);
}

void DnsMemoryCache::shrink_to_bound(TimePoint now) {
    while (!order_.empty()) {
        const auto& [expiry, key] = *order_.begin();
        if (expiry > now && !over_bound()) {
            return;
        }
        erase(map_.find(*key));
    }
}

}  // namespace tarnwick::dns
