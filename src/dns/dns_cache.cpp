/*
 * Looks answers up in memory first, then in Redis when an address is set. A Redis hit is rewritten
 * for the query, dated from the key's remaining life, and copied into memory. A store goes to
 * memory, then to Redis with the same lifetime, so a later Redis read can tell the entry's age.
 * The memory map sits behind a shared pointer, so every copy of a DnsCache reads and fills the
 * same entries. Errors from Redis, except cancellation, end as misses or skipped stores.
 */
#include "dns/dns_cache.hpp"

#include "async/async_error.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "dns/dns_memory_cache.hpp"
#include "dns/resp_client.hpp"

namespace tarnwick::dns {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// clear() deletes every Redis key this pattern matches.
constexpr std::string_view kClearPattern = "tarnwick:dns:*";

// Whole seconds from `stored_at` to `now`, rounded down.
std::uint64_t age_secs(DnsCache::Clock::time_point stored_at, DnsCache::Clock::time_point now) {
    // A clock reading at or before the store time gives age 0, so the unsigned result never wraps.
    // 2.9 s of age gives 2.
    if (now <= stored_at) {
        return 0;
    }
    return static_cast<std::uint64_t>(std::chrono::duration_cast<seconds>(now - stored_at).count());
}

}  // namespace

// With no clock given, the steady clock is read directly.
DnsCache::DnsCache(DnsCacheSettings settings, ClockFn clock)
    : settings_(std::move(settings)),
      clock_(clock ? std::move(clock) : ClockFn([] { return Clock::now(); })),
      memory_(std::make_shared<DnsMemoryCache>(settings_.memory_bound, settings_.memory_byte_bound)) {}

Task<std::optional<std::vector<std::uint8_t>>> DnsCache::get(std::string key, std::uint16_t id) const {
    auto hit = co_await get_hit(std::move(key), id);
    if (!hit) {
        co_return std::nullopt;
    }
    co_return std::move(hit->answer);
}

std::optional<std::vector<std::uint8_t>> DnsCache::get_from_memory(std::string_view key, std::uint16_t id) const {
    auto hit = get_hit_from_memory(key, id);
    if (!hit) {
        return std::nullopt;
    }
    return std::move(hit->answer);
}

Task<std::optional<CacheHit>> DnsCache::get_hit(std::string key, std::uint16_t id) const {
    if (!settings_.enabled) {
        co_return std::nullopt;
    }
    if (auto hit = get_hit_from_memory(key, id)) {
        co_return hit;
    }
    if (!settings_.redis_addr) {
        co_return std::nullopt;
    }
    std::optional<RedisEntry> stored;
    try {
        stored = co_await redis_get(*settings_.redis_addr, key, settings_.redis_timeout);
    } catch (...) {
        // Cancellation is rethrown so that a cancelled query stops instead of being taken for a
        // miss.
        if (is_cancellation(std::current_exception())) {
            throw;
        }
        TW_DEBUG(log::target::dns, "redis dns cache get failed key={}: {}", key,
                 to_error(std::current_exception()).inline_text());
        co_return std::nullopt;
    }
    if (!stored) {
        co_return std::nullopt;
    }
    co_return take_redis_hit(std::move(key), std::move(*stored), id);
}

std::optional<CacheHit> DnsCache::take_redis_hit(std::string key, RedisEntry entry, std::uint16_t id) const {
    AnswerLayout layout(entry.value);
    // Example: a lifetime of 300 s with 240,000 ms left on the key gives an age of 60,000 ms.
    const milliseconds lifetime = seconds(layout.lifetime(settings_.ttl_secs));
    if (entry.remaining > lifetime) {
        // Kept for longer than this answer allows now; the next store replaces it.
        return std::nullopt;
    }
    const milliseconds age = lifetime - entry.remaining;
    // Throws for a value that is no message, before it takes memory.
    auto answer = layout.rewrite(entry.value, id, static_cast<std::uint64_t>(age.count() / 1000));
    const auto now = clock_();
    // Dating the entry back by its age makes later memory hits keep counting from the original
    // store.
    auto stored = std::make_shared<const StoredAnswer>(std::move(entry.value), std::move(layout), now - age);
    // The memory copy expires when the Redis key does.
    memory_->set(std::move(key), stored, now + entry.remaining, now);
    return CacheHit{std::move(answer), std::move(stored)};
}

std::optional<CacheHit> DnsCache::get_hit_from_memory(std::string_view key, std::uint16_t id) const {
    if (!settings_.enabled) {
        return std::nullopt;
    }
    const auto now = clock_();
    auto stored = memory_->get(key, now);
    if (!stored) {
        return std::nullopt;
    }
    // answer_for writes `id` into a copy of the answer and lowers its TTLs by the whole seconds
    // since stored_at.
    auto answer = stored->answer_for(id, age_secs(stored->stored_at, now));
    return CacheHit{std::move(answer), std::move(stored)};
}

Task<void> DnsCache::set(std::string key, std::vector<std::uint8_t> answer) const {
    if (!settings_.enabled) {
        co_return;
    }
    const auto now = clock_();
    auto stored = std::make_shared<const StoredAnswer>(std::move(answer), now);
    const std::uint32_t lifetime = stored->layout.lifetime(settings_.ttl_secs);
    // A lifetime of 0 keeps the answer out of both tiers.
    if (lifetime == 0) {
        co_return;
    }
    if (!settings_.redis_addr) {
        // Without Redis the key can be moved in; below, it is copied because the Redis write still
        // needs it.
        memory_->set(std::move(key), std::move(stored), saturating_expiry(now, lifetime), now);
        co_return;
    }
    // Memory is filled before Redis is tried, so a failed Redis write still leaves the memory
    // entry.
    memory_->set(key, stored, saturating_expiry(now, lifetime), now);
    try {
        // Redis keeps the key for the lifetime in seconds, and take_redis_hit reads the age back
        // from what remains of it.
        co_await redis_setex(*settings_.redis_addr, key, lifetime, stored->bytes, settings_.redis_timeout);
    } catch (...) {
        if (is_cancellation(std::current_exception())) {
            throw;
        }
        TW_DEBUG(log::target::dns, "redis dns cache set failed key={}: {}", key,
                 to_error(std::current_exception()).inline_text());
    }
}

void DnsCache::set_memory(std::string key, std::vector<std::uint8_t> answer) const {
    const auto now = clock_();
    auto stored = std::make_shared<const StoredAnswer>(std::move(answer), now);
    const std::uint32_t lifetime = stored->layout.lifetime(settings_.ttl_secs);
    if (lifetime == 0) {
        return;
    }
    // Memory only, under the same lifetime rule as set.
    memory_->set(std::move(key), std::move(stored), saturating_expiry(now, lifetime), now);
}

Task<DnsCache::ClearCounts> DnsCache::clear() const {
    ClearCounts counts;
    counts.memory_removed = memory_->clear();
    if (settings_.redis_addr) {
        // Redis reports the deleted count, which is narrowed to size_t.
        counts.redis_removed = static_cast<std::size_t>(co_await redis_delete_by_pattern(
            *settings_.redis_addr, std::string(kClearPattern), settings_.redis_timeout));
    }
    co_return counts;
}

std::size_t DnsCache::memory_size() const { return memory_->size(); }

std::size_t DnsCache::memory_bytes() const { return memory_->bytes(); }

}  // namespace tarnwick::dns
