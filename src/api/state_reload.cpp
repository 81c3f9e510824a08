/*
 * Reloads the nftables routes from the stored configuration, one reload at a time.
 */
#include "api/error.hpp"
#include "api/state.hpp"
#include "common/log.hpp"

namespace tarnwick::api {

Task<dns::NftReloadResult> ApiState::reload_routes() const {
    // try_lock comes first only so that a wait gets logged. Either way, the lock is held until the
    // coroutine ends, through the nft write.
    auto reloading = reload_lock_->try_lock();
    if (!reloading) {
        TW_DEBUG(log::target::api_state, "route reload waits for the reload in progress");
        reloading.emplace(co_await reload_lock_->lock());
    }
    auto hydrated = co_await hydrated_apps_and_whitelist();
    TW_DEBUG(log::target::api_state, "route reload read the rules of {} apps", hydrated.apps.size());
    const auto apps = onto_started_slots(std::move(hydrated.apps), *started_slots_);
    try {
        co_return co_await dns_.reload_routes_from_config(apps, hydrated.whitelist);
    } catch (const Error& error) {
        throw ApiError::internal(error.context("cannot reload nft routes"));
    }
}

}  // namespace tarnwick::api
