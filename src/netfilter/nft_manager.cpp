/*
 * Runs the nft tool for the manager's three tables: sync replaces the mark table with a generated
 * script, the add calls append elements through one element script, and cleanup deletes every
 * table. Every run uses the manager's time limit, and table creation and deletion go through the
 * runner variant that tolerates failure.
 */
#include "netfilter/nft_manager.hpp"

#include <algorithm>
#include <vector>

#include "common/log.hpp"
#include "netfilter/command_runner.hpp"
#include "netfilter/nft_scripts.hpp"
#include "netfilter/nft_table_command.hpp"

namespace tarnwick::netfilter {
namespace {

constexpr auto kTarget = log::target::networking;

bool holds_address(const RoutingDelta& delta) { return !delta.empty(); }

std::vector<std::vector<std::string>> deletions_of(const NftManager& manager) {
    return {nft_table_command("delete", "inet", manager.table), nft_table_command("delete", "ip", manager.nat_table),
            nft_table_command("delete", "ip6", manager.nat6_table)};
}

}  // namespace

Task<void> NftManager::sync(std::span<const RoutingEntry> entries, const RoutingWhitelist& whitelist,
                            const config::GatewayConfig& gateway) const {
    TW_DEBUG(kTarget, "syncing nft mark table with {} route set(s)", entries.size());
    // The script replaces the table, which therefore has to exist.
    const auto create = nft_table_command("add", "inet", table);
    // The creation is a run of its own, so a table created here stays, empty, when the script that
    // follows fails.
    co_await run_nft_allow_fail(create, time_limit);
    const std::string script = build_nft_mark_script(table, entries, whitelist, gateway);
    co_await run_nft_script(script, time_limit);
}

Task<void> NftManager::add_route_targets(std::span<const RoutingDelta> deltas) const {
    co_await add_targets({}, deltas);
}

Task<void> NftManager::add_whitelist_targets(const WhitelistDelta& delta) const { co_await add_targets(delta, {}); }

Task<void> NftManager::add_targets(const WhitelistDelta& whitelist, std::span<const RoutingDelta> routes) const {
    std::string script;
    // Whitelist lines come first and route lines are appended, so both reach nft as one script;
    // the debug count of route sets includes deltas without addresses.
    if (!whitelist.empty()) {
        TW_DEBUG(kTarget, "incrementally adding nft whitelist targets ipv4={} ipv6={}", whitelist.ipv4.size(),
                 whitelist.ipv6.size());
        script = build_nft_add_whitelist_elements_script(table, whitelist);
    }
    if (std::any_of(routes.begin(), routes.end(), holds_address)) {
        TW_DEBUG(kTarget, "incrementally adding nft route targets for {} route set(s)", routes.size());
        script += build_nft_add_elements_script(table, routes);
    }
    // With no address in either part no nft process is started.
    if (!script.empty()) {
        co_await run_nft_script(script, time_limit);
    }
}

Task<void> NftManager::cleanup() const {
    const auto deletions = deletions_of(*this);
    for (const auto& deletion : deletions) {
        co_await run_nft_allow_fail(deletion, time_limit);
    }
}

}  // namespace tarnwick::netfilter
