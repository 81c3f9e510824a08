#include <fmt/format.h>
#include <utility>

#include "async/async_error.hpp"
#include "async/async_mutex.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "dns/dns_service.hpp"
#include "dns/routing_state.hpp"

namespace tarnwick::dns {
namespace {

constexpr auto kTarget = log::target::dns;

// The answer's whole address lists, as the debug lines show them.
void log_synced(const char* what, const DnsResolution& resolution) {
    if (log::enabled(log::Level::Debug)) {
        log::write(log::Level::Debug, kTarget,
                   fmt::format("nft {} synced before dns response name={} ipv4={} ipv6={}", what, resolution.domain,
                               format_ipv4_list(resolution.ipv4), format_ipv6_list(resolution.ipv6)));
    }
}

}  // namespace

Task<void> DnsService::apply_dns_resolution_before_response(std::optional<DnsResolution> resolution,
                                                            DnsResponseLog& log) const {
    log.route_update_scheduled = false;
    if (!resolution) {
        co_return;
    }
    try {
        log.route_update_scheduled = co_await apply_dns_resolution(*resolution);
    } catch (...) {
        TW_WARN(kTarget, "sync nft before dns response failed: {}",
                error_from_exception(std::current_exception()).inline_text());
    }
}

Task<bool> DnsService::apply_dns_resolution(const DnsResolution& resolution) const {
    // Held until the element script's nft process has ended, so one writer changes the table at a
    // time; `routing` only for the in-memory step, so nothing waits on it while nft runs.
    const AsyncLock writer = co_await nft_lock->lock();
    ResolutionDeltas deltas;
    {
        const auto state = co_await routing->lock();
        deltas = state->apply_resolution(resolution);
    }
    if (!deltas.whitelist.empty()) {
        try {
            co_await nft.add_whitelist_targets(deltas.whitelist);
        } catch (...) {
            throw error_from_exception(std::current_exception())
                .context("cannot add resolved DNS targets to nft whitelist");
        }
        log_synced("whitelist", resolution);
        co_return true;
    }
    if (deltas.routes.empty()) {
        co_return false;
    }
    try {
        co_await nft.add_route_targets(deltas.routes);
    } catch (...) {
        throw error_from_exception(std::current_exception()).context("cannot add resolved DNS targets to nft");
    }
    log_synced("routing", resolution);
    co_return true;
}

Task<void> DnsService::sync_initial_routes() const {
    const AsyncLock writer = co_await nft_lock->lock();
    std::vector<netfilter::RoutingEntry> entries;
    netfilter::RoutingWhitelist whitelist;
    {
        const auto state = co_await routing->lock();
        entries = state->to_routing_entries();
        whitelist = state->to_routing_whitelist();
    }
    co_await nft.sync(entries, whitelist, gateway);
}

Task<NftReloadResult> DnsService::reload_routes_from_config(std::span<const config::NamespaceConfig> apps,
                                                            const config::RuleListConfig& whitelist) const {
    // The new state and its table content depend only on the arguments: built before any lock, so
    // answers wait for the nft run alone, and the state is swapped in under `routing`.
    RoutingState fresh(apps, whitelist);
    const auto entries = fresh.to_routing_entries();
    const auto lists = fresh.to_routing_whitelist();
    const AsyncLock writer = co_await nft_lock->lock();
    RoutingState replaced;
    {
        const auto state = co_await routing->lock();
        replaced = std::exchange(*state, std::move(fresh));
    }
    try {
        co_await nft.sync(entries, lists, gateway);
    } catch (...) {
        throw error_from_exception(std::current_exception()).context("cannot reload nft routing rules");
    }
    co_return NftReloadResult{.route_sets = entries.size()};
}

}  // namespace tarnwick::dns
