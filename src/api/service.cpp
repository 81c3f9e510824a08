/*
 * Builds the API service and runs it. create gathers the dependencies into one ApiState, and
 * router binds each handler to a copy of it. run binds the listener, shares one immutable router
 * with every connection and hands both to serve_api. It also passes the rules store's stop as the
 * drain's last resort. spawn_api_service runs this as a named task.
 */
#include "api/service.hpp"

#include <fmt/format.h>

#include "api/handlers.hpp"
#include "api/server.hpp"
#include "async/async_error.hpp"
#include "common/error.hpp"
#include "common/log.hpp"

namespace tarnwick::api {
namespace {

using Endpoint = Task<ApiResponse> (*)(ApiState, ApiRequest&);

RouteHandler bound(const ApiState& state, Endpoint endpoint) {
    // The state is captured by value, so each route keeps its own copy for the router's lifetime,
    // and each call hands the endpoint a further copy.
    return [state, endpoint](ApiRequest& request) { return endpoint(state, request); };
}

}  // namespace

ApiService ApiService::create(const Executor& executor, Executor blocking_pool, std::string_view bind,
                              std::filesystem::path config_path, config::Config config, dns::DnsService dns,
                              ProcessMap processes, ShutdownSender restart_tx, rules::RulesStore rules) {
    auto state = ApiState::create(std::move(blocking_pool), std::move(config_path), std::move(config), std::move(dns),
                                  std::move(processes), std::move(restart_tx), std::move(rules));
    return ApiService(executor, std::string(bind), std::move(state));
}

Router router(const ApiState& state) {
    Router r;
    r.route("GET", "/health", bound(state, handlers::health));
    r.route("GET", "/version", bound(state, handlers::version));
    r.route("GET", "/config", bound(state, handlers::get_config));
    r.route("PUT", "/config", bound(state, handlers::update_config));
    r.route("GET", "/search/ip", bound(state, handlers::search_ip));
    r.route("POST", "/dns/cache/clear", bound(state, handlers::clear_dns_cache));
    r.route("POST", "/nft/reload", bound(state, handlers::nft_reload));
    r.route("POST", "/service/restart", bound(state, handlers::restart_service));
    r.route("POST", "/apps/{app}/restart", bound(state, handlers::restart_app));
    r.route("POST", "/apps/{app}/domains/import", bound(state, handlers::import_domains));
    // These three methods share one pattern entry, so a PUT on this path gets 405 with Allow "GET,
    // POST, DELETE".
    r.route("GET", "/apps/{app}/rules/{kind}", bound(state, handlers::list_app_rules));
    r.route("POST", "/apps/{app}/rules/{kind}", bound(state, handlers::add_app_rules));
    r.route("DELETE", "/apps/{app}/rules/{kind}", bound(state, handlers::delete_app_rules));
    // The only route with three parameters; none of the others has four segments, so nothing else
    // can match it.
    r.route("PATCH", "/apps/{app}/rules/{kind}/{id}", bound(state, handlers::update_app_rule));
    return r;
}

Task<void> ApiService::run(ApiService service, ShutdownReceiver shutdown, std::size_t max_connections) {
    auto listener = with_context(fmt::format("cannot bind api server at {}", service.bind_),
                                 [&] { return ApiListener::bind(service.executor_, service.bind_); });
    TW_INFO(log::target::api, "api server listening on http://{}", service.bind_);
    // Built once and shared as const by every connection's session.
    auto routes = std::make_shared<const Router>(router(service.state_));
    // Named locals: g++ 12 would destroy the captures of a lambda inside the co_await twice.
    StopBlockingCalls stop_store = [rules = service.state_.rules()] { rules.stop(); };
    // The empty braces give the default ServerTimeouts.
    auto serving = serve_api(service.executor_, std::move(listener), std::move(routes), std::move(shutdown), {},
                             max_connections, std::move(stop_store));
    co_await with_context("api server failed", std::move(serving));
}

JoinHandle spawn_api_service(const Executor& executor, ApiService service, ShutdownReceiver shutdown,
                             std::size_t max_connections) {
    // The service moves into run's coroutine, which the spawned task owns.
    return spawn_task(executor, "api service",
                      ApiService::run(std::move(service), std::move(shutdown), max_connections));
}

}  // namespace tarnwick::api
