/*
 * Builds a DnsService from configuration and holds its small pass-through methods. create parses
 * the bind, upstream and Redis addresses, each failure thrown under its own context text, then
 * sets up the routing updates, the query budget, the time limit and the cache. dashboard_response,
 * inspect_response and clear_cache hand their work to the dashboard builder, the response
 * inspector and the cache.
 */
#include "dns/dns_service.hpp"

#include <fmt/format.h>

#include "async/descriptor_budget.hpp"
#include "common/error.hpp"
#include "common/text.hpp"
#include "dns/dashboard.hpp"
#include "dns/query_budget.hpp"
#include "dns/routing_state.hpp"
#include "dns/routing_updates.hpp"

namespace tarnwick::dns {
namespace {

SocketAddress parse_address(const std::string& text, std::string context) {
    // A from_str failure is thrown with `context` over it.
    return with_context(std::move(context), [&] { return SocketAddress::from_str(text); });
}

// "redis://10.0.0.5:6379/" and "10.0.0.5:6379" name the same server; nothing else is taken off.
std::optional<SocketAddress> parse_redis_address(const std::optional<std::string>& configured) {
    if (!configured) {
        return std::nullopt;
    }
    // Surrounding space is trimmed first, then at most one scheme prefix and one trailing slash
    // are taken off.
    std::string_view text = text::trim(*configured);
    if (text.starts_with("redis://")) {
        text.remove_prefix(8);
    }
    if (text.ends_with('/')) {
        text.remove_suffix(1);
    }
    // The context names the stripped text, not the configured one.
    return parse_address(std::string(text), fmt::format("cannot parse redis address {}", text));
}

// The longest wait a steady timer can take; a larger configured value waits that long.
std::chrono::milliseconds saturating_milliseconds(std::uint64_t value) {
    // Capped at half the steady clock's largest duration, in milliseconds; a value at or above the
    // cap becomes the cap, and a smaller one such as 3000 stays 3000 ms.
    constexpr auto kMax =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::duration::max() / 2);
    return value >= static_cast<std::uint64_t>(kMax.count())
               ? kMax
               : std::chrono::milliseconds(static_cast<std::int64_t>(value));
}

}  // namespace

DnsService DnsService::create(const Executor& executor, const Executor& blocking_pool, const config::DnsConfig& dns,
                              const config::GatewayConfig& gateway, const config::RuleListConfig& whitelist,
                              std::span<const config::NamespaceConfig> apps, netfilter::NftManager nft) {
    DnsService service;
    service.bind = parse_address(dns.bind, fmt::format("cannot parse dns.bind={} as socket address", dns.bind));
    // Parsed in configuration order, which becomes the order of trial; the first invalid entry
    // throws.
    for (const auto& upstream : dns.upstreams) {
        service.upstreams.push_back(
            parse_address(upstream, fmt::format("cannot parse dns upstream {} as socket address", upstream)));
    }
    // Checked after parsing, so an empty configured list lands here.
    if (service.upstreams.empty()) {
        throw Error("dns.upstreams must contain at least one valid socket address");
    }
    service.routing = std::make_shared<RoutingUpdates>(executor, blocking_pool, RoutingState(apps, whitelist));
    service.query_budget = std::make_shared<QueryBudget>(
        // Until start-up gives its share of the descriptor budget: a service's default limit.
        DescriptorBudget::for_limit(1024).dns_queries);
    service.timeout = saturating_milliseconds(dns.request_timeout_ms);
    // Redis gets the same time limit as every other DNS-side wait.
    service.cache = DnsCache(DnsCacheSettings{
        .enabled = dns.cache.enabled,
        .ttl_secs = dns.cache.ttl_secs,
        .redis_addr = parse_redis_address(dns.cache.redis_addr),
        .redis_timeout = service.timeout,
    });
    service.gateway = gateway;
    service.dashboard = make_dashboard_alias(dns.dashboard);
    service.nft = std::move(nft);
    return service;
}

std::optional<DashboardAnswer> DnsService::dashboard_response(const Message& request) const {
    // No alias configured gives no local answer, and the request goes on to the cache or the
    // upstreams.
    if (!dashboard) {
        return std::nullopt;
    }
    return build_dashboard_response(*dashboard, request);
}

ResponseInspection DnsService::inspect_response(const Message& request, std::span<const std::uint8_t> answer,
                                                bool cache_hit) {
    return dns::inspect_response(request, answer, cache_hit);
}

Task<DnsCacheClearResult> DnsService::clear_cache() const {
    const auto counts = co_await cache.clear();
    co_return DnsCacheClearResult{
        .enabled = cache.enabled(),
        .memory_removed = counts.memory_removed,
        .redis_removed = counts.redis_removed,
    };
}

}  // namespace tarnwick::dns
