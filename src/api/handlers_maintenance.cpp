// The route reload and the DNS cache clear.
#include <nlohmann/json.hpp>
#include <string>

#include "api/error.hpp"
#include "api/handlers.hpp"
#include "api/json_response.hpp"
#include "async/async_error.hpp"
#include "common/log.hpp"

namespace tarnwick::api::handlers {
namespace {

// The optional form of the log line: Some(3) or None.
std::string optional_count_text(const std::optional<std::size_t>& count) {
    return count ? fmt::format("Some({})", *count) : std::string("None");
}

}  // namespace

// The route reload runs through the shared state, and its result is both logged by route set count
// and sent back whole as JSON.
Task<ApiResponse> nft_reload(ApiState state, ApiRequest&) {
    const auto result = co_await state.reload_routes();
    TW_INFO(log::target::api_handlers, "nft routing rules reloaded route_sets={}", result.route_sets);
    co_return json_response_of(result);
}

Task<ApiResponse> clear_dns_cache(ApiState state, ApiRequest&) {
    dns::DnsCacheClearResult result;
    try {
        result = co_await state.dns().clear_cache();
    } catch (...) {
        // A cancellation passes through unchanged so it is not turned into a 500; any other
        // failure becomes an internal error carrying the context below.
        if (is_cancellation(std::current_exception())) {
            throw;
        }
        throw ApiError::internal(to_error(std::current_exception()).context("cannot clear DNS cache"));
    }
    // redis_removed is optional, so it is logged as Some(n) or None through the helper above.
    TW_INFO(log::target::api_handlers, "dns cache cleared memory_removed={} redis_removed={}", result.memory_removed,
            optional_count_text(result.redis_removed));
    co_return json_response_of(result);
}

}  // namespace tarnwick::api::handlers
