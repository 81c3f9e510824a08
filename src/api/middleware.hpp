#pragma once

#include <functional>

#include "api/http_message.hpp"
#include "async/task_types.hpp"

// The layers around every route and fallback, each given the rest of the chain.
namespace tarnwick::api {

using Next = std::function<Task<ApiResponse>(ApiRequest& request)>;

inline constexpr std::string_view kCorsAllowMethods = "GET,POST,PUT,PATCH,DELETE,OPTIONS";

// Logs "api request client={} method={} path={}" before and "api response ... status={}
// elapsed_ms={}" after, and returns the answer unchanged.
Task<ApiResponse> log_request(ApiRequest& request, const Next& next);

// Answers every OPTIONS request as a preflight itself; every other answer gets allow-origin "*".
Task<ApiResponse> cors_layer(ApiRequest& request, const Next& next);

// A declared body above kRequestBodyLimit is answered 413 "length limit exceeded", one in a
// transfer coding other than chunked 501 "unsupported transfer coding", both as plain text.
Task<ApiResponse> size_limit_layer(ApiRequest& request, const Next& next);

}  // namespace tarnwick::api
