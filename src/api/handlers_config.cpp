// Reading and replacing the configuration.
#include "api/error.hpp"
#include "api/handlers.hpp"
#include "api/json_response.hpp"
#include "api/models.hpp"
#include "config/config_json.hpp"

namespace tarnwick::api::handlers {
namespace {

bool holds_app_rules(const config::Config& config) {
    for (const auto& app : config.apps) {
        if (!app.domains.empty() || !app.ips.empty() || !app.cidrs.empty() || !app.ports.empty()) {
            return true;
        }
    }
    return false;
}

}  // namespace

Task<ApiResponse> get_config(ApiState state, ApiRequest&) {
    config::Config copy;
    {
        const auto store = co_await state.config();
        copy = store->config;
    }
    co_return json_response(config::config_to_json(copy));
}

Task<ApiResponse> update_config(ApiState state, ApiRequest& request) {
    auto config = co_await read_config_request(request);
    // Held until the answer, so the handles end up with the settings of the request stored last.
    const auto replacing = co_await state.lock_config_replacement();
    try {
        config.validate_and_index();
    } catch (const Error& error) {
        throw ApiError::bad_request(error.message());
    }
    // Only a body with rule lists needs the rules store, and with it a turn on the blocking pool.
    if (holds_app_rules(config)) {
        co_await state.run_store([&state, &config] { state.rules().migrate_from_yaml(config); });
    }
    const auto stored = co_await state.replace_config(std::move(config));
    co_return json_response(config::config_to_json(stored));
}

}  // namespace tarnwick::api::handlers
