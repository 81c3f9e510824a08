/*
 * Answers a query from the cache when it can, otherwise by forwarding it over the transport it
 * came in on. A forwarded answer is stored when its request has a cache key, the cache lookup did
 * not throw, and response_is_cacheable accepts it. The result records whether the answer came from
 * the cache.
 */
#include "dns/dns_query_answer.hpp"

#include "async/async_error.hpp"
#include "common/log.hpp"
#include "dns/message_rules.hpp"

namespace tarnwick::dns {
namespace {

constexpr auto kTarget = log::target::dns;

Task<std::vector<std::uint8_t>> forward(const DnsService& service, QueryTransport transport, const Message& request,
                                        std::span<const std::uint8_t> request_bytes) {
    if (transport == QueryTransport::Udp) {
        co_return co_await service.resolve_udp_without_cache(request, request_bytes);
    }
    co_return co_await service.resolve_tcp_without_cache(request, request_bytes);
}

}  // namespace

Task<QueryAnswer> cached_or_forwarded(const DnsService& service, QueryTransport transport, const Message& request,
                                      std::span<const std::uint8_t> request_bytes) {
    auto key = dns_cache_key(request);
    // A request without a cache key is always forwarded and never stored.
    if (!key) {
        auto forwarded = co_await forward(service, transport, request, request_bytes);
        co_return QueryAnswer{std::move(forwarded), false};
    }
    std::optional<std::vector<std::uint8_t>> cached;
    bool lookup_failed = false;
    // Any exception from the lookup is logged and treated as a miss, so the query is still
    // answered by forwarding.
    try {
        cached = co_await service.cache.get(*key, request.header().id);
    } catch (...) {
        lookup_failed = true;
        TW_WARN(kTarget, "dns cache get failed proto={} key={}: {}", transport_text(transport), *key,
                error_from_exception(std::current_exception()).inline_text());
    }
    if (cached) {
        TW_DEBUG(kTarget, "dns cache hit proto={} key={}", transport_text(transport), *key);
        co_return QueryAnswer{std::move(*cached), true};
    }
    if (!lookup_failed) {
        TW_DEBUG(kTarget, "dns cache miss proto={} key={}", transport_text(transport), *key);
    }
    auto answer = co_await forward(service, transport, request, request_bytes);
    // After a failed lookup the answer is not stored, so a failing cache is not written to as
    // well.
    if (!lookup_failed && response_is_cacheable(request, answer)) {
        // The answer is copied into the cache; the original is still returned to the caller.
        co_await service.cache.set(std::move(*key), answer);
    }
    co_return QueryAnswer{std::move(answer), false};
}

}  // namespace tarnwick::dns
