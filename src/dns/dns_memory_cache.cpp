#include "dns/dns_memory_cache.hpp"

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
    if (now < entry->second.expiry) {
        return entry->second.answer;
    }
    erase(entry);
    return nullptr;
}

void DnsMemoryCache::set(std::string key, CachedAnswer answer, TimePoint expiry, TimePoint now) {
    std::lock_guard lock(mutex_);
    auto [entry, inserted] = map_.try_emplace(std::move(key));
    if (inserted) {
        entry->second.position = order_.insert(order_.end(), &entry->first);
    } else {
        order_.splice(order_.end(), order_, entry->second.position);
    }
    entry->second.answer = std::move(answer);
    entry->second.expiry = expiry;
    if (map_.size() > bound_) {
        shrink_to_bound(now);
    }
}

std::size_t DnsMemoryCache::clear() {
    std::lock_guard lock(mutex_);
    const std::size_t removed = map_.size();
    map_.clear();
    order_.clear();
    return removed;
}

std::size_t DnsMemoryCache::size() const {
    std::lock_guard lock(mutex_);
    return map_.size();
}

void DnsMemoryCache::erase(Map::iterator entry) {
    order_.erase(entry->second.position);
    map_.erase(entry);
}

void DnsMemoryCache::shrink_to_bound(TimePoint now) {
    while (!order_.empty()) {
        const auto oldest = map_.find(*order_.front());
        if (oldest->second.expiry > now && map_.size() <= bound_) {
            return;
        }
        erase(oldest);
    }
}

}  // namespace tarnwick::dns
