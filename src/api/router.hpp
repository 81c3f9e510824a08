#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/http_message.hpp"
#include "async/task_types.hpp"

namespace tarnwick::api {

inline constexpr std::string_view kApiPrefix = "/api/v1";

using RouteHandler = std::function<Task<ApiResponse>(ApiRequest& request)>;

// Routes under kApiPrefix, matched exactly by path segment ("{name}" takes one non-empty segment,
// percent-decoded) and then by method, with the three fallbacks: a path outside the prefix, a path
// inside it that no route has, and a known path without that method (405 with Allow).
class Router {
public:
    // `path` under the prefix, such as "/apps/{app}/rules/{kind}". Methods of one path keep their
    // order in the Allow header.
    void route(std::string method, std::string_view path, RouteHandler handler);

    // The answer of the route or fallback; whatever a handler throws but a cancellation is answered as its ApiError.
    Task<ApiResponse> dispatch(ApiRequest& request) const;

    // dispatch() inside the layers: log_request, then CORS, then the size limit. (The body read
    // time-out sits in the server's body reader.)
    Task<ApiResponse> serve(ApiRequest& request) const;

private:
    struct Segment {
        std::string text;
        bool is_param = false;
    };
    struct PathRoutes {
        std::string pattern;
        std::vector<Segment> segments;
        std::vector<std::pair<std::string, RouteHandler>> methods;
    };

    const PathRoutes* match(std::string_view inner_path, std::vector<PathParam>& params) const;

    std::vector<PathRoutes> paths_;
};

}  // namespace tarnwick::api
