#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "async/task_types.hpp"
#include "common/socket_address.hpp"
#include "dns/stored_answer.hpp"

namespace tarnwick::dns {

class DnsMemoryCache;
struct RedisEntry;

// What a cache clear removed. `redis_removed` is nothing when no Redis address is configured.
struct DnsCacheClearResult {
    bool enabled = false;
    std::size_t memory_removed = 0;
    std::optional<std::size_t> redis_removed;

    friend bool operator==(const DnsCacheClearResult&, const DnsCacheClearResult&) = default;
};

// An answer from the cache: its bytes for the query, and the entry they came from, whose layout
// holds what the inspection reads.
struct CacheHit {
    std::vector<std::uint8_t> answer;
    CachedAnswer stored;

    AnswerFacts facts() const { return stored->layout.facts(stored->bytes); }
};

// {"enabled":...,"memory_removed":...,"redis_removed":... or null}, keys in this order.
void to_json(nlohmann::ordered_json& json, const DnsCacheClearResult& result);

struct DnsCacheSettings {
    bool enabled = true;
    std::uint64_t ttl_secs = 300;  // the longest an entry lives; its answer's TTLs may say less
    std::optional<SocketAddress> redis_addr;
    // Bounds each whole Redis operation (connect, writes and reads together).
    std::chrono::milliseconds redis_timeout{3000};
    // Past this many memory entries, or this many bytes, expired ones go, then those closest to
    // expiry. 96 MiB holds 100,000 answers of 500 bytes with their keys and bookkeeping, with 8 MiB
    // to spare; it keeps 4 KiB answers, the largest an upstream gives, to some 22,000.
    std::size_t memory_bound = 100'000;
    std::size_t memory_byte_bound = std::size_t{96} << 20;
};

// The answer cache: a memory map shared by every copy, and Redis when an address is set. A copy is
// cheap and shares the memory map. Redis failures are logged at debug and count as misses.
//
// An answer lives as long as its records allow (`answer_lifetime`, at most `ttl_secs`); one that
// allows 0 is not kept. A hit reads as the answer would from its owner: its TTLs counted down by the
// whole seconds it spent in the cache. A Redis entry's age is its lifetime less the key's remaining
// life; an entry with more life left than its answer allows was written under another rule (an
// older version, a larger `ttl_secs`) and is a miss.
class DnsCache {
public:
    using Clock = std::chrono::steady_clock;
    using ClockFn = std::function<Clock::time_point()>;

    explicit DnsCache(DnsCacheSettings settings = {}, ClockFn clock = {});

    bool enabled() const noexcept { return settings_.enabled; }
    std::uint64_t ttl_secs() const noexcept { return settings_.ttl_secs; }
    const std::optional<SocketAddress>& redis_addr() const noexcept { return settings_.redis_addr; }
    const DnsCacheSettings& settings() const noexcept { return settings_; }

    // The stored answer carrying `id`, its TTLs counted down by its age, or nothing (cache off,
    // miss, Redis failure). Throws only when the stored bytes cannot be given the id. A Redis hit is
    // copied into memory, to expire with the key, once it has been given the id, so a value that is
    // no DNS message never takes memory.
    Task<std::optional<std::vector<std::uint8_t>>> get(std::string key, std::uint16_t id) const;
    // The memory tier alone, without waiting: the live entry carrying `id`, or nothing (cache off,
    // no live entry). An expired entry found here is removed. Throws as `get` does.
    std::optional<std::vector<std::uint8_t>> get_from_memory(std::string_view key, std::uint16_t id) const;
    // The same with the entry, whose layout the inspection reads: a hit parses nothing.
    Task<std::optional<CacheHit>> get_hit(std::string key, std::uint16_t id) const;
    std::optional<CacheHit> get_hit_from_memory(std::string_view key, std::uint16_t id) const;

    // Stores in memory and, when configured, in Redis for the answer's lifetime; nothing when that
    // is 0. Never fails.
    Task<void> set(std::string key, std::vector<std::uint8_t> answer) const;
    void set_memory(std::string key, std::vector<std::uint8_t> answer) const;

    struct ClearCounts {
        std::size_t memory_removed = 0;
        std::optional<std::size_t> redis_removed;
    };
    // Empties memory (also when off), then deletes every "tarnwick:dns:*" key in Redis when an
    // address is set. A Redis failure is thrown after memory was emptied.
    Task<ClearCounts> clear() const;

    // Number of memory entries, live or expired, and what they cost against the byte bound.
    std::size_t memory_size() const;
    std::size_t memory_bytes() const;

private:
    std::optional<CacheHit> take_redis_hit(std::string key, RedisEntry entry, std::uint16_t id) const;

    DnsCacheSettings settings_;
    ClockFn clock_;
    std::shared_ptr<DnsMemoryCache> memory_;
};

}  // namespace tarnwick::dns
