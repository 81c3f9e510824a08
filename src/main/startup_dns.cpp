// Start-up of the DNS side: its handle and the initial mark table.
#include <boost/asio/this_coro.hpp>

#include "common/log.hpp"
#include "dns/query_budget.hpp"
#include "main/startup.hpp"

namespace tarnwick::daemon {

Task<dns::DnsService> start_dns_side(const LoadedConfig& loaded, const HostNetworks& host,
                                     const DescriptorBudget& budget, Executor blocking_pool) {
    // The service is bound to the executor this coroutine runs on, while its writes of learned
    // addresses go to blocking_pool.
    const Executor executor = co_await boost::asio::this_coro::executor;
    const auto& config = loaded.config;
    auto dns = dns::DnsService::create(executor, blocking_pool, config.dns, config.gateway, config.whitelist,
                                       host.started_apps, host.nft);
    // Set after creation and before the initial sync, so that every query in flight draws on this
    // one shared budget of budget.dns_queries.
    dns.query_budget = std::make_shared<dns::QueryBudget>(budget.dns_queries);
    TW_DEBUG(log::target::core, "syncing initial nft routing entries");
    // Awaited to completion, so the whole mark table is written before this stage returns and the
    // main task moves on to spawning the tasks.
    co_await dns.sync_initial_routes();
    co_return dns;
}

}  // namespace tarnwick::daemon
