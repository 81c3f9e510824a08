#include "config/config_encode.hpp"
#include "config/config_json.hpp"

namespace tarnwick::config {
namespace {

using nlohmann::ordered_json;

template <typename T>
ordered_json texts(const std::vector<T>& values) {
    ordered_json out = ordered_json::array();
    for (const auto& value : values) {
        out.push_back(value.to_string());
    }
    return out;
}

ordered_json strings(const std::vector<std::string>& values) {
    ordered_json out = ordered_json::array();
    for (const auto& value : values) {
        out.push_back(value);
    }
    return out;
}

ordered_json optional_text(const std::optional<std::string>& value) {
    return value ? ordered_json(*value) : ordered_json(nullptr);
}

ordered_json app_json(const NamespaceConfig& app) {
    ordered_json out = ordered_json::object();
    out["name"] = app.name;
    out["command"] = app.command;
    out["args"] = strings(app.args);
    out["domains"] = strings(app.domains);
    out["ips"] = texts(app.ips);
    out["cidrs"] = texts(app.cidrs);
    out["ports"] = texts(app.ports);
    out["restart"] = app.restart == RestartPolicy::Always ? "always" : "never";
    return out;
}

}  // namespace

ordered_json config_to_json(const Config& config) {
    ordered_json apps = ordered_json::array();
    for (const auto& app : config.apps) {
        apps.push_back(app_json(app));
    }

    ordered_json gateway = ordered_json::object();
    gateway["enabled"] = config.gateway.enabled;
    gateway["lan_ifaces"] = strings(config.gateway.lan_ifaces);
    gateway["wan_iface"] = optional_text(config.gateway.wan_iface);

    ordered_json whitelist = ordered_json::object();
    whitelist["domains"] = strings(config.whitelist.domains);
    whitelist["ips"] = texts(config.whitelist.ips);
    whitelist["cidrs"] = texts(config.whitelist.cidrs);
    whitelist["ports"] = texts(config.whitelist.ports);

    const auto& d = config.dns;
    ordered_json cache = ordered_json::object();
    cache["enabled"] = d.cache.enabled;
    cache["ttl_secs"] = d.cache.ttl_secs;
    cache["redis_addr"] = optional_text(d.cache.redis_addr);
    ordered_json dashboard = ordered_json::object();
    dashboard["enabled"] = d.dashboard.enabled;
    dashboard["domain"] = d.dashboard.domain;
    dashboard["addr"] = d.dashboard.addr ? ordered_json(d.dashboard.addr->to_string()) : ordered_json(nullptr);
    dashboard["ttl_secs"] = d.dashboard.ttl_secs;
    ordered_json dns = ordered_json::object();
    dns["bind"] = d.bind;
    dns["upstreams"] = strings(d.upstreams);
    dns["request_timeout_ms"] = d.request_timeout_ms;
    dns["cache"] = std::move(cache);
    dns["dashboard"] = std::move(dashboard);

    ordered_json api = ordered_json::object();
    api["bind"] = config.api.bind;

    ordered_json out = ordered_json::object();
    out["apps"] = std::move(apps);
    out["restart_backoff_secs"] = config.restart_backoff_secs;
    out["gateway"] = std::move(gateway);
    out["whitelist"] = std::move(whitelist);
    out["dns"] = std::move(dns);
    out["api"] = std::move(api);
    return out;
}

std::string encode_config_json(const Config& config) {
    return config_to_json(config).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace tarnwick::config
