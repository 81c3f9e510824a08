// Health, version, the service restart and the restart of one app.
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <fmt/format.h>
#include <optional>

#include "api/error.hpp"
#include "api/handlers.hpp"
#include "api/json_response.hpp"
#include "api/models.hpp"
#include "async/sleep.hpp"
#include "async/task.hpp"
#include "common/client_text.hpp"
#include "common/log.hpp"
#include "common/version.hpp"

namespace tarnwick::api::handlers {
namespace {

// Between the answer to a service restart and its message on the shutdown channel, so the answer
// leaves first.
constexpr auto kRestartDelay = std::chrono::milliseconds(250);
// The status that both restart answers carry.
constexpr std::string_view kRestartRequested = "restart-requested";

// The sender is taken by value so it stays in the coroutine frame after the handler has returned.
Task<void> send_shutdown_later(ShutdownSender sender) {
    co_await sleep_for(kRestartDelay);
    sender.send(ShutdownMessage{});
}

}  // namespace

Task<ApiResponse> health(ApiState, ApiRequest&) { co_return json_response_of(HealthResponse{"ok"}); }

Task<ApiResponse> version(ApiState, ApiRequest&) { co_return json_response_of(VersionResponse{std::string(kVersion)}); }

Task<ApiResponse> restart_service(ApiState state, ApiRequest&) {
    const Executor executor = co_await boost::asio::this_coro::executor;
    // The shutdown task is spawned on the handler's own executor and not awaited, so this handler
    // answers at once while the message follows after kRestartDelay.
    spawn_task(executor, "delayed service restart", send_shutdown_later(state.restart_tx()));
    TW_INFO(log::target::api_handlers, "service restart requested via api");
    co_return json_response_of(StatusResponse{std::string(kRestartRequested)});
}

Task<ApiResponse> restart_app(ApiState state, ApiRequest& request) {
    const std::string name = request.path_text("app");
    std::optional<config::NamespaceConfig> app;
    {
        // The first app with that name is copied while the config guard is held; the guard ends
        // with this block.
        const auto store = co_await state.config();
        for (const auto& entry : store->config.apps) {
            if (entry.name == name) {
                app = entry;
                break;
            }
        }
    }
    // A name missing from the config is a 404, while one configured but without a process handle
    // is a 409.
    if (!app) {
        throw ApiError::not_found(fmt::format("app not found: {}", name));
    }
    const auto handle = state.processes().find(name);
    if (handle == state.processes().end()) {
        throw ApiError::conflict(fmt::format("app is not running: {}", name));
    }
    // The handle gets the current config first, so the restart uses the settings stored now rather
    // than those it started with.
    co_await handle->second.update_config(std::move(*app));
    co_await handle->second.restart();
    TW_INFO(log::target::api_handlers, "app={} restart requested via api", log::client_text(name));
    co_return json_response_of(AppActionResponse{name, std::string(kRestartRequested)});
}

}  // namespace tarnwick::api::handlers
