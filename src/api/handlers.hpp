#pragma once

#include "api/http_message.hpp"
#include "api/state.hpp"
#include "async/task_types.hpp"

// The endpoints. Each gets its own copy of the state and the request; what it throws is answered
// through ApiError.
namespace tarnwick::api::handlers {

Task<ApiResponse> health(ApiState state, ApiRequest& request);
Task<ApiResponse> version(ApiState state, ApiRequest& request);
Task<ApiResponse> get_config(ApiState state, ApiRequest& request);
Task<ApiResponse> update_config(ApiState state, ApiRequest& request);
Task<ApiResponse> search_ip(ApiState state, ApiRequest& request);
Task<ApiResponse> clear_dns_cache(ApiState state, ApiRequest& request);
Task<ApiResponse> nft_reload(ApiState state, ApiRequest& request);
Task<ApiResponse> restart_service(ApiState state, ApiRequest& request);
Task<ApiResponse> restart_app(ApiState state, ApiRequest& request);
Task<ApiResponse> import_domains(ApiState state, ApiRequest& request);
Task<ApiResponse> list_app_rules(ApiState state, ApiRequest& request);
Task<ApiResponse> add_app_rules(ApiState state, ApiRequest& request);
Task<ApiResponse> delete_app_rules(ApiState state, ApiRequest& request);
Task<ApiResponse> update_app_rule(ApiState state, ApiRequest& request);

// The fallbacks: each throws its ApiError.
[[noreturn]] void api_not_found();       // 404 "unknown api route"
[[noreturn]] void method_not_allowed();  // 405 "method not allowed"
[[noreturn]] void root_not_found();      // 404 "unknown route"

}  // namespace tarnwick::api::handlers
