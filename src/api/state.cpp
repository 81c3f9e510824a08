/*
 * Builds the shared API state and answers two configuration queries: whether an app is configured,
 * and which apps are configured, with their rules read back from the rules store. Both read the
 * configuration under the store's lock and let it go before throwing or calling the store.
 */
#include "api/state.hpp"

#include <fmt/format.h>

#include "api/error.hpp"

namespace tarnwick::api {

ApiState ApiState::create(Executor blocking_pool, std::filesystem::path config_path, config::Config config,
                          dns::DnsService dns, ProcessMap processes, ShutdownSender restart_tx,
                          rules::RulesStore rules) {
    // Start-up hands over the configuration its namespaces were built from.
    auto slots = std::make_shared<const StartedSlots>(started_slots_of(config, processes));
    auto store = std::make_shared<AsyncGuarded<ConfigStore>>(ConfigStore{std::move(config_path), std::move(config)});
    ApiState state(std::move(store), std::move(dns), std::make_shared<const ProcessMap>(std::move(processes)),
                   std::move(restart_tx), std::move(rules), std::make_shared<AsyncMutex>(), std::move(blocking_pool));
    // These are set after construction because the private constructor takes neither the slots nor
    // the replacement lock.
    state.started_slots_ = std::move(slots);
    state.replace_lock_ = std::make_shared<AsyncMutex>();
    return state;
}

Task<void> ApiState::ensure_app_exists(std::string_view app) const {
    bool found = false;
    {
        const auto store = co_await config();
        for (const auto& entry : store->config.apps) {
            if (entry.name == app) {
                found = true;
                break;
            }
        }
    }
    if (!found) {
        throw ApiError::not_found(fmt::format("app not found: {}", app));
    }
}

Task<ApiState::HydratedConfig> ApiState::hydrated_apps_and_whitelist() const {
    HydratedConfig out;
    std::vector<config::NamespaceConfig> apps;
    {
        const auto store = co_await config();
        apps = store->config.apps;
        out.whitelist = store->config.whitelist;
    }
    try {
        // The copy is hydrated on the blocking pool after the store's lock is released, so a slow
        // rules-store call never holds the configuration.
        out.apps = co_await run_store([&] { return rules_.hydrate_apps(apps); });
    } catch (const Error& error) {
        throw ApiError::internal(error);
    }
    co_return out;
}

}  // namespace tarnwick::api
