// Listing, adding, deleting, changing and importing one app's rules.
#include <filesystem>
#include <fmt/format.h>

#include "api/error.hpp"
#include "api/handlers.hpp"
#include "api/json_response.hpp"
#include "api/models.hpp"
#include "api/rule_params.hpp"
#include "common/client_text.hpp"
#include "common/log.hpp"
#include "rules/rule_kind.hpp"

namespace tarnwick::api {

using rules::RuleKind;

namespace handlers {

// The query and the kind are parsed before the app is checked, so a malformed query or unknown
// kind is refused even for an app that does not exist; only then is the store, on the blocking
// pool, asked for one page.
Task<ApiResponse> list_app_rules(ApiState state, ApiRequest& request) {
    const std::string app = request.path_text("app");
    const std::string kind_text = request.path_text("kind");
    const auto query = read_rule_list_query(request.query_string());
    const RuleKind kind = parse_rule_kind(kind_text);
    const std::uint64_t limit = clamp_rule_list_limit(query.limit);
    const auto filter = query.filter();
    co_await state.ensure_app_exists(app);
    // The lambda captures locals by reference, which holds because the handler awaits run_store
    // before they go out of scope; the filter is passed as a view into `filter`, or nullopt when
    // the query has none.
    auto page = co_await state.run_store([&state, &app, &kind, &query, &limit, &filter] {
        return state.rules().list_page(app, kind, query.offset, limit,
                                       filter ? std::optional<std::string_view>(*filter) : std::nullopt);
    });
    co_return json_response_of(page);
}

// The body is read before the kind is parsed, so it is taken off the connection even when the kind
// is then refused.
Task<ApiResponse> add_app_rules(ApiState state, ApiRequest& request) {
    const std::string app = request.path_text("app");
    const std::string kind_text = request.path_text("kind");
    auto body = co_await read_rule_list_mutation_request(request);
    const RuleKind kind = parse_rule_kind(kind_text);
    co_await state.ensure_app_exists(app);
    auto result = co_await state.run_store(
        [&state, &app, &kind, &body] { return state.rules().add_rules(app, kind, std::move(body.items)); });
    // The routes are reloaded after the store changed, so routing follows the new rule set before
    // the answer is sent; the app name is logged through client_text since it comes from the
    // client.
    co_await state.reload_routes();
    TW_INFO(log::target::api_handlers, "updated app rules app={} kind={} added={} skipped={} total={}",
            log::client_text(app), kind.as_str(), result.added.size(), result.skipped.size(), result.total);
    co_return json_response_of(result);
}

Task<ApiResponse> delete_app_rules(ApiState state, ApiRequest& request) {
    const std::string app = request.path_text("app");
    const std::string kind_text = request.path_text("kind");
    auto body = co_await read_rule_list_mutation_request(request);
    const RuleKind kind = parse_rule_kind(kind_text);
    co_await state.ensure_app_exists(app);
    auto result = co_await state.run_store([&state, &app, &kind, &body] {
        // Ids, when given, decide alone.
        return body.ids.empty() ? state.rules().delete_rules(app, kind, std::move(body.items))
                                : state.rules().delete_rules_by_ids(app, kind, body.ids);
    });
    // As with adding, routes reload only after the store call returned; a store call that throws
    // ends the handler before the reload.
    co_await state.reload_routes();
    TW_INFO(log::target::api_handlers, "deleted app rules app={} kind={} deleted={} skipped={} total={}",
            log::client_text(app), kind.as_str(), result.added.size(), result.skipped.size(), result.total);
    co_return json_response_of(result);
}

Task<ApiResponse> update_app_rule(ApiState state, ApiRequest& request) {
    const std::string app = request.path_text("app");
    const std::string kind_text = request.path_text("kind");
    // The id is parsed before the body is read, so a bad id is refused without waiting for the
    // body.
    const std::int64_t id = request.path_i64("id");
    const auto body = co_await read_rule_update_request(request);
    const RuleKind kind = parse_rule_kind(kind_text);
    co_await state.ensure_app_exists(app);
    auto result = co_await state.run_store(
        [&state, &app, &kind, &id, &body] { return state.rules().update_rule_by_id(app, kind, id, body.value); });
    co_await state.reload_routes();
    TW_INFO(log::target::api_handlers, "updated app rule app={} kind={} id={} total={}", log::client_text(app),
            kind.as_str(), id, result.total);
    co_return json_response_of(result);
}

Task<ApiResponse> import_domains(ApiState state, ApiRequest& request) {
    const std::string app = request.path_text("app");
    auto body = co_await read_domain_import_request(request);
    co_await state.ensure_app_exists(app);
    // An import adds to the app's domain rules through the same store call that add_app_rules
    // makes, with the Domains kind.
    auto result = co_await state.run_store(
        [&state, &app, &body] { return state.rules().add_rules(app, RuleKind::Domains, std::move(body.domains)); });
    std::filesystem::path config_path;
    {
        // The config path is copied inside this block so the guard on the config store is dropped
        // before logging and answering.
        const auto store = co_await state.config();
        config_path = store->path;
    }
    TW_INFO(log::target::api_handlers, "imported domains app={} added={} skipped={} config={}", log::client_text(app),
            result.added.size(), result.skipped.size(), config_path.string());
    co_return json_response_of(
        DomainImportResponse{app, std::move(result.added), std::move(result.skipped), result.total});
}

}  // namespace handlers
}  // namespace tarnwick::api
