#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "api/router.hpp"
#include "api/server.hpp"
#include "api/state.hpp"
#include "async/shutdown_channel.hpp"
#include "async/task.hpp"
#include "async/task_types.hpp"

namespace tarnwick::api {

// The API server: its bind text as configured and the handlers' state. Built once, consumed by run.
class ApiService {
public:
    // `executor` runs the server, its connections and the state's locks; `blocking_pool` the rules
    // store's calls. Cannot fail.
    static ApiService create(const Executor& executor, Executor blocking_pool, std::string_view bind,
                             std::filesystem::path config_path, config::Config config, dns::DnsService dns,
                             ProcessMap processes, ShutdownSender restart_tx, rules::RulesStore rules);

    // Binds (failing with "cannot bind api server at {bind}"), logs "api server listening on
    // http://{bind}", and serves until a graceful shutdown on `shutdown` has completed; at the
    // drain's limit it stops the rules store, so no store call holds the stop. A failure while
    // serving has the context "api server failed". At most `max_connections` are open at once.
    static Task<void> run(ApiService service, ShutdownReceiver shutdown,
                          std::size_t max_connections = kDefaultMaxConnections);

    const std::string& bind() const noexcept { return bind_; }
    const ApiState& state() const noexcept { return state_; }

private:
    ApiService(Executor executor, std::string bind, ApiState state)
        : executor_(std::move(executor)), bind_(std::move(bind)), state_(std::move(state)) {}

    Executor executor_;
    std::string bind_;
    ApiState state_;
};

// The 14 routes of the API over copies of `state`, with their fallbacks and layers.
Router router(const ApiState& state);

// The API server task: runs `service` and logs "api service failed: {chain}" when it fails.
JoinHandle spawn_api_service(const Executor& executor, ApiService service, ShutdownReceiver shutdown,
                             std::size_t max_connections = kDefaultMaxConnections);

}  // namespace tarnwick::api
