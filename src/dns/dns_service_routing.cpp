/*
 * Connects DnsService to its routing state. A resolution found in an answer is applied through nft
 * and reported before the coroutine returns. Routes are synced once with the gateway, and a config
 * reload swaps in a RoutingState built from the apps and the whitelist.
 */
#include <utility>

#include "async/async_error.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "dns/dns_service.hpp"
#include "dns/query_road.hpp"
#include "dns/routing_state.hpp"
#include "dns/routing_updates.hpp"

namespace tarnwick::dns {

Task<void> DnsService::apply_dns_resolution_before_response(std::optional<DnsResolution> resolution,
                                                            DnsResponseLog& log) const {
    // Cleared first so that an absent resolution leaves the log saying no route update happened;
    // report_routing_outcome receives the log after apply.
    log.route_update_scheduled = false;
    if (!resolution) {
        co_return;
    }
    const auto outcome = co_await routing->apply(*resolution, nft, timeout);
    log::Batch records;
    report_routing_outcome(records, *resolution, outcome, log);
}

Task<void> DnsService::sync_initial_routes() const { co_await routing->sync(nft, gateway); }

Task<NftReloadResult> DnsService::reload_routes_from_config(std::span<const config::NamespaceConfig> apps,
                                                            const config::RuleListConfig& whitelist) const {
    const auto route_sets = co_await with_context("cannot reload nft routing rules",
                                                  routing->replace(RoutingState(apps, whitelist), nft, gateway));
    co_return NftReloadResult{.route_sets = route_sets};
}

}  // namespace tarnwick::dns
