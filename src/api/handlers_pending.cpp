// Endpoints whose handlers are not written yet answer 500 through the ordinary error path.
#include <fmt/format.h>

#include "api/handlers.hpp"

namespace tarnwick::api::handlers {
namespace {

// The co_return after the throw makes this a coroutine, so the Error is raised inside the task and
// reaches whoever awaits it rather than the caller of the handler; as a plain Error, not an
// ApiError, it takes the ordinary error path to a 500.
Task<ApiResponse> pending(std::string_view name) {
    throw Error(fmt::format("handler {} is not implemented", name));
    co_return ApiResponse{};
}

}  // namespace

// Each handler drops its state and request and returns the task for its own name, so the message
// tells which endpoint was called, for example "handler health is not implemented".
Task<ApiResponse> health(ApiState, ApiRequest&) { return pending("health"); }
Task<ApiResponse> version(ApiState, ApiRequest&) { return pending("version"); }
Task<ApiResponse> get_config(ApiState, ApiRequest&) { return pending("get_config"); }
Task<ApiResponse> update_config(ApiState, ApiRequest&) { return pending("update_config"); }
Task<ApiResponse> search_ip(ApiState, ApiRequest&) { return pending("search_ip"); }
Task<ApiResponse> clear_dns_cache(ApiState, ApiRequest&) { return pending("clear_dns_cache"); }
Task<ApiResponse> nft_reload(ApiState, ApiRequest&) { return pending("nft_reload"); }
Task<ApiResponse> restart_service(ApiState, ApiRequest&) { return pending("restart_service"); }
Task<ApiResponse> restart_app(ApiState, ApiRequest&) { return pending("restart_app"); }
Task<ApiResponse> import_domains(ApiState, ApiRequest&) { return pending("import_domains"); }
Task<ApiResponse> list_app_rules(ApiState, ApiRequest&) { return pending("list_app_rules"); }
Task<ApiResponse> add_app_rules(ApiState, ApiRequest&) { return pending("add_app_rules"); }
Task<ApiResponse> delete_app_rules(ApiState, ApiRequest&) { return pending("delete_app_rules"); }
Task<ApiResponse> update_app_rule(ApiState, ApiRequest&) { return pending("update_app_rule"); }

}  // namespace tarnwick::api::handlers
