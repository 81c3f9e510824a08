#include <filesystem>

#include "api/state.hpp"
#include "common/log.hpp"

namespace tarnwick::api {

Task<AsyncLock> ApiState::lock_config_replacement() const { co_return co_await replace_lock_->lock(); }

Task<config::Config> ApiState::replace_config(config::Config config) const {
    std::filesystem::path path;
    {
        const auto store = co_await this->config();
        path = store->path;
        // Synchronous and under the store's lock, so no reader sees a configuration whose save
        // failed; not on the blocking pool, where it could wait behind long rules-store calls with
        // the lock held.
        config.save_to_file(path);
        store->config = config;
    }
    for (const auto& app : config.apps) {
        const auto handle = processes_->find(app.name);
        if (handle != processes_->end()) {
            co_await handle->second.update_config(app);
        }
    }
    TW_INFO(log::target::api_state, "config synchronized to {}", path.string());
    co_return config;
}

}  // namespace tarnwick::api
