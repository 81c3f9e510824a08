/*
 * Request layers that each receive the rest of the chain as next: logging around the call, CORS
 * headers or a direct preflight, and early refusals of declared-oversize or non-chunked-coded
 * bodies, made before any handler runs.
 */
#include "api/middleware.hpp"

#include <chrono>

#include "common/client_text.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace tarnwick::api {

Task<ApiResponse> log_request(ApiRequest& request, const Next& next) {
    // The values are copied before next runs, because the handler receives the request by
    // reference and the response log should show the request as it arrived.
    const std::string client = request.peer ? request.peer->to_string() : std::string("unknown");
    const std::string method = request.method;
    const std::string path = request.target;
    const auto start = std::chrono::steady_clock::now();
    TW_INFO(log::target::api, "api request client={} method={} path={}", client, log::client_text(method),
            log::client_text(path));
    ApiResponse response = co_await next(request);
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    TW_INFO(log::target::api, "api response client={} method={} path={} status={} elapsed_ms={}", client,
            log::client_text(method), log::client_text(path), status_text(response.status), elapsed.count());
    co_return response;
}

Task<ApiResponse> cors_layer(ApiRequest& request, const Next& next) {
    // A preflight never calls next, so no route ever sees an OPTIONS request.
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

namespace {

ApiResponse plain_answer(unsigned status, std::string_view text) {
    ApiResponse answer;
    answer.status = status;
    answer.content_type = "text/plain; charset=utf-8";
    answer.body = std::string(text);
    return answer;
}

// Only chunked is decoded; any other coding (gzip, deflate, ...) would reach a handler as raw coded
// bytes.
bool has_unsupported_transfer_coding(const ApiRequest& request) {
    // The header is split on commas and each entry trimmed, and empty entries are skipped.
    // "chunked, gzip" yields gzip and counts as unsupported, while " ,chunked" passes.
    const auto codings = request.header("transfer-encoding");
    if (!codings) {
        return false;
    }
    std::string_view rest = *codings;
    while (!rest.empty()) {
        const auto comma = rest.find(',');
        const std::string_view coding = text::trim(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        if (!coding.empty() && !text::equal_ignoring_ascii_case(coding, "chunked")) {
            return true;
        }
    }
    return false;
}

}  // namespace

Task<ApiResponse> size_limit_layer(ApiRequest& request, const Next& next) {
    // Only a declared Content-Length is checked here, so a body without one passes this layer.
    if (request.content_length && *request.content_length > kRequestBodyLimit) {
        co_return plain_answer(413, kLengthLimitExceeded);
    }
    if (has_unsupported_transfer_coding(request)) {
        co_return plain_answer(501, "unsupported transfer coding");
    }
    co_return co_await next(request);
}

}  // namespace tarnwick::api
