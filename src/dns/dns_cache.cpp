#include "dns/dns_cache.hpp"

#include "async/async_error.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "dns/dns_memory_cache.hpp"
#include "dns/message_rules.hpp"
#include "dns/resp_client.hpp"

namespace tarnwick::dns {
namespace {

constexpr std::string_view kClearPattern = "tarnwick:dns:*";

}  // namespace

DnsCache::DnsCache(DnsCacheSettings settings, ClockFn clock)
    : settings_(std::move(settings)),
      clock_(clock ? std::move(clock) : ClockFn([] { return Clock::now(); })),
      memory_(std::make_shared<DnsMemoryCache>(settings_.memory_bound, settings_.memory_byte_bound)) {}

Task<std::optional<std::vector<std::uint8_t>>> DnsCache::get(std::string key, std::uint16_t id) const {
    if (!settings_.enabled) {
        co_return std::nullopt;
    }
    if (auto hit = get_from_memory(key, id)) {
        co_return hit;
    }
    if (!settings_.redis_addr) {
        co_return std::nullopt;
    }
    std::optional<std::vector<std::uint8_t>> stored;
    try {
        stored = co_await redis_get(*settings_.redis_addr, key, settings_.redis_timeout);
    } catch (...) {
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
    auto answer = rewrite_response_id(*stored, id);
    set_memory(std::move(key), std::move(*stored));
    co_return answer;
}

std::optional<std::vector<std::uint8_t>> DnsCache::get_from_memory(std::string_view key, std::uint16_t id) const {
    if (!settings_.enabled) {
        return std::nullopt;
    }
    const auto hit = memory_->get(key, clock_());
    if (!hit) {
        return std::nullopt;
    }
    return rewrite_response_id(*hit, id);
}

Task<void> DnsCache::set(std::string key, std::vector<std::uint8_t> answer) const {
    if (!settings_.enabled) {
        co_return;
    }
    if (!settings_.redis_addr) {
        set_memory(std::move(key), std::move(answer));
        co_return;
    }
    set_memory(key, answer);
    try {
        co_await redis_setex(*settings_.redis_addr, key, settings_.ttl_secs, std::move(answer),
                             settings_.redis_timeout);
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
    memory_->set(std::move(key), std::make_shared<const std::vector<std::uint8_t>>(std::move(answer)),
                 saturating_expiry(now, settings_.ttl_secs), now);
}

Task<DnsCache::ClearCounts> DnsCache::clear() const {
    ClearCounts counts;
    counts.memory_removed = memory_->clear();
    if (settings_.redis_addr) {
        counts.redis_removed = static_cast<std::size_t>(co_await redis_delete_by_pattern(
            *settings_.redis_addr, std::string(kClearPattern), settings_.redis_timeout));
    }
    co_return counts;
}

std::size_t DnsCache::memory_size() const { return memory_->size(); }

std::size_t DnsCache::memory_bytes() const { return memory_->bytes(); }

}  // namespace tarnwick::dns
