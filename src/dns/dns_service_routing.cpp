#include <fmt/format.h>
#include <utility>

#include "async/async_error.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "dns/dns_service.hpp"
#include "dns/routing_state.hpp"
#include "dns/routing_updates.hpp"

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
        if (is_cancellation(std::current_exception())) {
            throw;
        }
        TW_WARN(kTarget, "sync nft before dns response failed: {}",
                error_from_exception(std::current_exception()).inline_text());
    }
}

Task<bool> DnsService::apply_dns_resolution(const DnsResolution& resolution) const {
    auto outcome = co_await routing->apply(resolution, nft, timeout);
    if (outcome.failure) {
        throw std::move(*outcome.failure);
    }
    if (outcome.script_applied) {
        log_synced(outcome.whitelist ? "whitelist" : "routing", resolution);
    }
    co_return outcome.script_applied;
}

Task<void> DnsService::sync_initial_routes() const { co_await routing->sync(nft, gateway); }

Task<NftReloadResult> DnsService::reload_routes_from_config(std::span<const config::NamespaceConfig> apps,
                                                            const config::RuleListConfig& whitelist) const {
    try {
        const auto route_sets = co_await routing->replace(RoutingState(apps, whitelist), nft, gateway);
        co_return NftReloadResult{.route_sets = route_sets};
    } catch (...) {
        if (is_cancellation(std::current_exception())) {
            throw;
        }
        throw error_from_exception(std::current_exception()).context("cannot reload nft routing rules");
    }
}

}  // namespace tarnwick::dns
