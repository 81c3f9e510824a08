#include "api/middleware.hpp"

#include <chrono>

#include "common/log.hpp"

namespace tarnwick::api {

Task<ApiResponse> log_request(ApiRequest& request, const Next& next) {
    const std::string client = request.peer ? request.peer->to_string() : std::string("unknown");
    const std::string method = request.method;
    const std::string path = request.target;
    const auto start = std::chrono::steady_clock::now();
    TW_INFO(log::target::api, "api request client={} method={} path={}", client, method, path);
    ApiResponse response = co_await next(request);
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    TW_INFO(log::target::api, "api response client={} method={} path={} status={} elapsed_ms={}", client, method,
            path, status_text(response.status), elapsed.count());
    co_return response;
}

Task<ApiResponse> cors_layer(ApiRequest& request, const Next& next) {
    if (request.method == "OPTIONS") {
        ApiResponse preflight;
        preflight.set_header("Access-Control-Allow-Origin", "*");
        preflight.set_header("Access-Control-Allow-Methods", std::string(kCorsAllowMethods));
        preflight.set_header("Access-Control-Allow-Headers", "content-type");
        preflight.set_header("Vary", "origin, access-control-request-method, access-control-request-headers");
        co_return preflight;
    }
    ApiResponse response = co_await next(request);
    response.set_header("Access-Control-Allow-Origin", "*");
    co_return response;
}

Task<ApiResponse> size_limit_layer(ApiRequest& request, const Next& next) {
    if (request.content_length && *request.content_length > kRequestBodyLimit) {
        ApiResponse refused;
        refused.status = 413;
        refused.content_type = "text/plain; charset=utf-8";
        refused.body = std::string(kLengthLimitExceeded);
        co_return refused;
    }
    co_return co_await next(request);
}

}  // namespace tarnwick::api
