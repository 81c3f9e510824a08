/*
 * Implements the Router. route stores each pattern once, split into literal and parameter
 * segments. match finds the first stored pattern that fits a path under the prefix, and dispatch
 * then picks the handler for the method or a fallback. serve wraps dispatch in the logging, CORS
 * and size-limit layers. Any exception from a handler except a cancellation becomes the response
 * of its ApiError.
 */
#include "api/router.hpp"

#include "api/error.hpp"
#include "api/handlers.hpp"
#include "api/middleware.hpp"
#include "api/query_string.hpp"
#include "async/async_error.hpp"

namespace tarnwick::api {
namespace {

// The segments after each "/"; "" gives none, "/" one empty segment.
std::vector<std::string_view> split_segments(std::string_view path) {
    std::vector<std::string_view> out;
    while (!path.empty()) {
        // Each round starts at a "/": "/a/b" gives "a" and "b", and "/a/" gives "a" and "".
        path.remove_prefix(1);  // the "/"
        const auto slash = path.find('/');
        out.push_back(path.substr(0, slash));
        // Keeps the next "/" so the following round can drop it.
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
    }
    return out;
}

// A cancelled handler has no answer: its cancellation ends the request's task, and the connection
// closes without one.
Task<ApiResponse> answer(const RouteHandler& handler, ApiRequest& request) {
    // A normal return leaves through the co_return inside the try; only a throw reaches the code
    // after the catch.
    std::exception_ptr failure;
    try {
        co_return co_await handler(request);
    } catch (...) {
        failure = std::current_exception();
    }
    if (is_cancellation(failure)) {
        std::rethrow_exception(failure);
    }
    co_return to_api_error(failure).into_response();
}

// Fallbacks answer by throwing, and the catch turns that into the response; one that returns gives
// an empty ApiResponse.
ApiResponse fallback_answer(void (*fallback)()) {
    try {
        fallback();
    } catch (...) {
        return to_api_error(std::current_exception()).into_response();
    }
    return ApiResponse{};
}

}  // namespace

void Router::route(std::string method, std::string_view path, RouteHandler handler) {
    for (auto& entry : paths_) {
        // Patterns are compared as raw text, so "/a/{x}" and "/a/{y}" become two entries, and the
        // one added first wins in match.
        if (entry.pattern == path) {
            entry.methods.emplace_back(std::move(method), std::move(handler));
            return;
        }
    }
    PathRoutes entry{.pattern = std::string(path)};
    for (const auto segment : split_segments(path)) {
        // "{}" has only two characters, so it stays a literal segment; "{app}" becomes the
        // parameter named "app".
        const bool is_param = segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
        entry.segments.push_back(
            Segment{is_param ? std::string(segment.substr(1, segment.size() - 2)) : std::string(segment), is_param});
    }
    entry.methods.emplace_back(std::move(method), std::move(handler));
    paths_.push_back(std::move(entry));
}

const Router::PathRoutes* Router::match(std::string_view inner_path, std::vector<PathParam>& params) const {
    const auto segments = split_segments(inner_path);
    for (const auto& entry : paths_) {
        // Counts must be equal, so a parameter never spans a "/".
        if (entry.segments.size() != segments.size()) {
            continue;
        }
        std::vector<PathParam> found;
        bool matched = true;
        for (std::size_t i = 0; matched && i < segments.size(); ++i) {
            const auto& want = entry.segments[i];
            if (want.is_param) {
                // An empty segment fails a parameter: "/apps//restart" does not match
                // "/apps/{app}/restart". The loop stops at the first mismatch.
                matched = !segments[i].empty();
                // Decoding happens after the split, so "%2F" puts a "/" into the value without
                // adding a segment.
                found.push_back(PathParam{want.text, percent_decode(segments[i])});
            } else {
                matched = segments[i] == want.text;
            }
        }
        if (matched) {
            // params is written only on a match, so a failed lookup leaves request.params
            // untouched.
            params = std::move(found);
            return &entry;
        }
    }
    return nullptr;
}

Task<ApiResponse> Router::dispatch(ApiRequest& request) const {
    const std::string_view path = request.path();
    // The prefix must end at a segment boundary: "/api/v1" and "/api/v1/health" are inside,
    // "/api/v10" is not.
    const bool inside =
        path.starts_with(kApiPrefix) && (path.size() == kApiPrefix.size() || path[kApiPrefix.size()] == '/');
    if (!inside) {
        co_return fallback_answer(handlers::root_not_found);
    }
    const std::string_view inner = path.substr(kApiPrefix.size());
    // The bare prefix leaves an empty inner path, which is answered as not found; "/api/v1/" gives
    // one empty segment instead.
    const PathRoutes* entry = inner.empty() ? nullptr : match(inner, request.params);
    if (entry == nullptr) {
        co_return fallback_answer(handlers::api_not_found);
    }
    for (const auto& [method, handler] : entry->methods) {
        if (method == request.method) {
            co_return co_await answer(handler, request);
        }
    }
    ApiResponse refused = fallback_answer(handlers::method_not_allowed);
    std::string allow;
    for (const auto& [method, handler] : entry->methods) {
        // Methods are joined in the order they were added: the rules path gives "GET, POST,
        // DELETE".
        allow += allow.empty() ? method : ", " + method;
    }
    refused.set_header("Allow", std::move(allow));
    co_return refused;
}

Task<ApiResponse> Router::serve(ApiRequest& request) const {
    // Each layer refers to the next by reference; all of them live in this frame across the
    // co_await. The call order is log_request, cors_layer, size_limit_layer, then dispatch.
    const Next route = [this](ApiRequest& r) { return dispatch(r); };
    const Next limited = [&route](ApiRequest& r) { return size_limit_layer(r, route); };
    const Next cors = [&limited](ApiRequest& r) { return cors_layer(r, limited); };
    co_return co_await log_request(request, cors);
}

}  // namespace tarnwick::api
