#include <vector>

#include "config/config_encode.hpp"
#include "document/yaml_writer.hpp"

namespace tarnwick::config {

using document::yaml_quoted;
using document::YamlWriter;

namespace {

std::vector<std::string> quoted_all(const std::vector<std::string>& values) {
    std::vector<std::string> out;
    out.reserve(values.size());
    for (const auto& value : values) {
        out.push_back(yaml_quoted(value));
    }
    return out;
}

template <typename T>
std::vector<std::string> quoted_texts(const std::vector<T>& values) {
    std::vector<std::string> out;
    out.reserve(values.size());
    for (const auto& value : values) {
        out.push_back(yaml_quoted(value.to_string()));
    }
    return out;
}

std::string optional_text(const std::optional<std::string>& value) { return value ? yaml_quoted(*value) : "null"; }

std::string boolean(bool value) { return value ? "true" : "false"; }

void write_rule_lists(YamlWriter& w, const std::vector<std::string>& domains, const std::vector<IpAddress>& ips,
                      const std::vector<IpCidr>& cidrs, const std::vector<PortRule>& ports) {
    w.scalar_list("domains", quoted_all(domains));
    w.scalar_list("ips", quoted_texts(ips));
    w.scalar_list("cidrs", quoted_texts(cidrs));
    w.scalar_list("ports", quoted_texts(ports));
}

void write_app(YamlWriter& w, const NamespaceConfig& app) {
    w.begin_item();
    w.entry("name", yaml_quoted(app.name));
    w.entry("command", yaml_quoted(app.command));
    w.scalar_list("args", quoted_all(app.args));
    write_rule_lists(w, app.domains, app.ips, app.cidrs, app.ports);
    w.entry("restart", app.restart == RestartPolicy::Always ? "always" : "never");
}

}  // namespace

std::string encode_config_yaml(const Config& config) {
    YamlWriter w;
    if (config.apps.empty()) {
        w.entry("apps", "[]");
    } else {
        w.begin_list("apps");
        for (const auto& app : config.apps) {
            write_app(w, app);
        }
        w.end_list();
    }
    w.entry("restart_backoff_secs", std::to_string(config.restart_backoff_secs));

    w.begin_mapping("gateway");
    w.entry("enabled", boolean(config.gateway.enabled));
    w.scalar_list("lan_ifaces", quoted_all(config.gateway.lan_ifaces));
    w.entry("wan_iface", optional_text(config.gateway.wan_iface));
    w.end_mapping();

    w.begin_mapping("whitelist");
    const auto& list = config.whitelist;
    write_rule_lists(w, list.domains, list.ips, list.cidrs, list.ports);
    w.end_mapping();

    const auto& dns = config.dns;
    w.begin_mapping("dns");
    w.entry("bind", yaml_quoted(dns.bind));
    w.scalar_list("upstreams", quoted_all(dns.upstreams));
    w.entry("request_timeout_ms", std::to_string(dns.request_timeout_ms));
    w.begin_mapping("cache");
    w.entry("enabled", boolean(dns.cache.enabled));
    w.entry("ttl_secs", std::to_string(dns.cache.ttl_secs));
    w.entry("redis_addr", optional_text(dns.cache.redis_addr));
    w.end_mapping();
    w.begin_mapping("dashboard");
    w.entry("enabled", boolean(dns.dashboard.enabled));
    w.entry("domain", yaml_quoted(dns.dashboard.domain));
    w.entry("addr", dns.dashboard.addr ? yaml_quoted(dns.dashboard.addr->to_string()) : "null");
    w.entry("ttl_secs", std::to_string(dns.dashboard.ttl_secs));
    w.end_mapping();
    w.end_mapping();

    w.begin_mapping("api");
    w.entry("bind", yaml_quoted(config.api.bind));
    w.end_mapping();
    return std::move(w).take();
}

}  // namespace tarnwick::config
