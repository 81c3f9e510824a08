#include "config/config_decode.hpp"

#include <array>

#include "document/json_reader.hpp"
#include "document/yaml_reader.hpp"

namespace tarnwick::config {

using document::Decoder;
using document::Document;
using document::FieldSpec;
using document::NodeId;
using document::read_json;
using document::read_yaml;

namespace {

std::vector<std::string> read_strings(Decoder& d, NodeId id) {
    return d.read_list(id, [&](NodeId item) { return d.read_string(item); });
}

std::vector<IpAddress> read_addresses(Decoder& d, NodeId id) {
    return d.read_list(id, [&](NodeId item) { return d.read_ip_address(item); });
}

std::vector<IpCidr> read_cidrs(Decoder& d, NodeId id) {
    return d.read_list(id, [&](NodeId item) { return d.read_parsed(item, IpCidr::from_str); });
}

std::vector<PortRule> read_ports(Decoder& d, NodeId id) {
    return d.read_list(id, [&](NodeId item) { return d.read_parsed(item, PortRule::from_str); });
}

std::optional<std::string> read_optional_string(Decoder& d, NodeId id) {
    return d.read_optional(id, [&](NodeId value) { return d.read_string(value); });
}

RestartPolicy read_restart(Decoder& d, NodeId id) {
    static constexpr std::array<std::string_view, 2> kVariants = {"always", "never"};
    return d.read_variant(id, "RestartPolicy", kVariants) == 0 ? RestartPolicy::Always : RestartPolicy::Never;
}

NamespaceConfig read_app(Decoder& d, NodeId id) {
    NamespaceConfig app;
    const FieldSpec fields[] = {
        {"name", true, [&](NodeId v) { app.name = d.read_string(v); }},
        {"command", true, [&](NodeId v) { app.command = d.read_string(v); }},
        {"args", false, [&](NodeId v) { app.args = read_strings(d, v); }},
        {"domains", false, [&](NodeId v) { app.domains = read_strings(d, v); }},
        {"ips", false, [&](NodeId v) { app.ips = read_addresses(d, v); }},
        {"cidrs", false, [&](NodeId v) { app.cidrs = read_cidrs(d, v); }},
        {"ports", false, [&](NodeId v) { app.ports = read_ports(d, v); }},
        {"restart", false, [&](NodeId v) { app.restart = read_restart(d, v); }},
    };
    d.read_struct(id, "NamespaceConfig", fields);
    return app;
}

GatewayConfig read_gateway(Decoder& d, NodeId id) {
    GatewayConfig gateway;
    const FieldSpec fields[] = {
        {"enabled", false, [&](NodeId v) { gateway.enabled = d.read_bool(v); }},
        {"lan_ifaces", false, [&](NodeId v) { gateway.lan_ifaces = read_strings(d, v); }},
        {"wan_iface", false, [&](NodeId v) { gateway.wan_iface = read_optional_string(d, v); }},
    };
    d.read_struct(id, "GatewayConfig", fields);
    return gateway;
}

RuleListConfig read_whitelist(Decoder& d, NodeId id) {
    RuleListConfig list;
    const FieldSpec fields[] = {
        {"domains", false, [&](NodeId v) { list.domains = read_strings(d, v); }},
        {"ips", false, [&](NodeId v) { list.ips = read_addresses(d, v); }},
        {"cidrs", false, [&](NodeId v) { list.cidrs = read_cidrs(d, v); }},
        {"ports", false, [&](NodeId v) { list.ports = read_ports(d, v); }},
    };
    d.read_struct(id, "RuleListConfig", fields);
    return list;
}

DnsCacheConfig read_cache(Decoder& d, NodeId id) {
    DnsCacheConfig cache;
    const FieldSpec fields[] = {
        {"enabled", false, [&](NodeId v) { cache.enabled = d.read_bool(v); }},
        {"ttl_secs", false, [&](NodeId v) { cache.ttl_secs = d.read_u64(v); }},
        {"redis_addr", false, [&](NodeId v) { cache.redis_addr = read_optional_string(d, v); }},
    };
    d.read_struct(id, "DnsCacheConfig", fields);
    return cache;
}

DnsDashboardConfig read_dashboard(Decoder& d, NodeId id) {
    DnsDashboardConfig dashboard;
    const FieldSpec fields[] = {
        {"enabled", false, [&](NodeId v) { dashboard.enabled = d.read_bool(v); }},
        {"domain", false, [&](NodeId v) { dashboard.domain = d.read_string(v); }},
        {"addr", false,
         [&](NodeId v) { dashboard.addr = d.read_optional(v, [&](NodeId a) { return d.read_ip_address(a); }); }},
        {"ttl_secs", false, [&](NodeId v) { dashboard.ttl_secs = d.read_u32(v); }},
    };
    d.read_struct(id, "DnsDashboardConfig", fields);
    return dashboard;
}

DnsConfig read_dns(Decoder& d, NodeId id) {
    DnsConfig dns;
    const FieldSpec fields[] = {
        {"bind", false, [&](NodeId v) { dns.bind = d.read_string(v); }},
        {"upstreams", false, [&](NodeId v) { dns.upstreams = read_strings(d, v); }},
        {"request_timeout_ms", false, [&](NodeId v) { dns.request_timeout_ms = d.read_u64(v); }},
        {"cache", false, [&](NodeId v) { dns.cache = read_cache(d, v); }},
        {"dashboard", false, [&](NodeId v) { dns.dashboard = read_dashboard(d, v); }},
    };
    d.read_struct(id, "DnsConfig", fields);
    return dns;
}

ApiConfig read_api(Decoder& d, NodeId id) {
    ApiConfig api;
    const FieldSpec fields[] = {
        {"bind", false, [&](NodeId v) { api.bind = d.read_string(v); }},
    };
    d.read_struct(id, "ApiConfig", fields);
    return api;
}

}  // namespace

Config read_config(Decoder& d, NodeId id) {
    Config config;
    const FieldSpec fields[] = {
        {"apps", false, [&](NodeId v) { config.apps = d.read_list(v, [&](NodeId app) { return read_app(d, app); }); }},
        {"restart_backoff_secs", false, [&](NodeId v) { config.restart_backoff_secs = d.read_u64(v); }},
        {"gateway", false, [&](NodeId v) { config.gateway = read_gateway(d, v); }},
        {"whitelist", false, [&](NodeId v) { config.whitelist = read_whitelist(d, v); }},
        {"dns", false, [&](NodeId v) { config.dns = read_dns(d, v); }},
        {"api", false, [&](NodeId v) { config.api = read_api(d, v); }},
    };
    d.read_struct(id, "Config", fields);
    return config;
}

Config decode_config(const Document& document) {
    return decode_document(document, [](Decoder& d, NodeId root) { return read_config(d, root); });
}

Config decode_config_yaml(std::string_view text) { return decode_config(read_yaml(text)); }

Config decode_config_json(std::string_view text) { return decode_config(read_json(text)); }

}  // namespace tarnwick::config
