// The search for the apps whose rules hold an address.
#include <nlohmann/json.hpp>
#include <vector>

#include "api/handlers.hpp"
#include "api/ip_search.hpp"
#include "api/json_response.hpp"
#include "api/models.hpp"

namespace tarnwick::api {

namespace handlers {

Task<ApiResponse> search_ip(ApiState state, ApiRequest& request) {
    // The query is turned into an address first, so a bad query fails before the config is
    // touched.
    const auto address = ip_search_address(read_ip_search_query(request.query_string()));
    std::vector<config::NamespaceConfig> apps;
    {
        const auto store = co_await state.config();
        // The apps are copied so the config guard is released before hydrate_apps runs on the
        // blocking pool.
        apps = store->config.apps;
    }
    const auto hydrated = co_await state.run_store([&state, &apps] { return state.rules().hydrate_apps(apps); });
    co_return json_response(nlohmann::ordered_json(search_apps_for_address(hydrated, address)));
}

}  // namespace handlers
}  // namespace tarnwick::api
