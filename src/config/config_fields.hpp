#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "config/config.hpp"

namespace tarnwick::config {

// One table per configuration struct: the name that read errors give it ("struct GatewayConfig")
// and its keys in the order in which they are written, each bound to its member. The decoder and
// both writers walk these tables, so a key is named here and nowhere else. The slot `index` is in no
// table: it is never text.
//
// `each(value, field)` calls `field(key, member)` per key, with Presence::Required as a third
// argument for keys that must be given; `value` may be const.
template <typename T>
struct Fields;

enum class Presence : bool { Optional, Required };

// RestartPolicy values by their position in the enumeration.
inline constexpr std::array<std::string_view, 2> kRestartPolicyNames = {"always", "never"};

inline std::string_view restart_policy_name(RestartPolicy policy) {
    return kRestartPolicyNames[static_cast<std::size_t>(policy)];
}

template <>
struct Fields<NamespaceConfig> {
    static constexpr std::string_view kName = "NamespaceConfig";
    template <typename Self, typename Field>
    static void each(Self& app, Field&& field) {
        field("name", app.name, Presence::Required);
        field("command", app.command, Presence::Required);
        field("args", app.args);
        field("domains", app.domains);
        field("ips", app.ips);
        field("cidrs", app.cidrs);
        field("ports", app.ports);
        field("restart", app.restart);
    }
};

template <>
struct Fields<GatewayConfig> {
    static constexpr std::string_view kName = "GatewayConfig";
    template <typename Self, typename Field>
    static void each(Self& gateway, Field&& field) {
        field("enabled", gateway.enabled);
        field("lan_ifaces", gateway.lan_ifaces);
        field("wan_iface", gateway.wan_iface);
    }
};

template <>
struct Fields<RuleListConfig> {
    static constexpr std::string_view kName = "RuleListConfig";
    template <typename Self, typename Field>
    static void each(Self& list, Field&& field) {
        field("domains", list.domains);
        field("ips", list.ips);
        field("cidrs", list.cidrs);
        field("ports", list.ports);
    }
};

template <>
struct Fields<DnsCacheConfig> {
    static constexpr std::string_view kName = "DnsCacheConfig";
    template <typename Self, typename Field>
    static void each(Self& cache, Field&& field) {
        field("enabled", cache.enabled);
        field("ttl_secs", cache.ttl_secs);
        field("redis_addr", cache.redis_addr);
    }
};

template <>
struct Fields<DnsDashboardConfig> {
    static constexpr std::string_view kName = "DnsDashboardConfig";
    template <typename Self, typename Field>
    static void each(Self& dashboard, Field&& field) {
        field("enabled", dashboard.enabled);
        field("domain", dashboard.domain);
        field("addr", dashboard.addr);
        field("ttl_secs", dashboard.ttl_secs);
    }
};

template <>
struct Fields<DnsConfig> {
    static constexpr std::string_view kName = "DnsConfig";
    template <typename Self, typename Field>
    static void each(Self& dns, Field&& field) {
        field("bind", dns.bind);
        field("upstreams", dns.upstreams);
        field("request_timeout_ms", dns.request_timeout_ms);
        field("cache", dns.cache);
        field("dashboard", dns.dashboard);
    }
};

template <>
struct Fields<ApiConfig> {
    static constexpr std::string_view kName = "ApiConfig";
    template <typename Self, typename Field>
    static void each(Self& api, Field&& field) {
        field("bind", api.bind);
    }
};

template <>
struct Fields<Config> {
    static constexpr std::string_view kName = "Config";
    template <typename Self, typename Field>
    static void each(Self& config, Field&& field) {
        field("apps", config.apps);
        field("restart_backoff_secs", config.restart_backoff_secs);
        field("gateway", config.gateway);
        field("whitelist", config.whitelist);
        field("dns", config.dns);
        field("api", config.api);
    }
};

// A struct with a table of its own.
template <typename T>
concept HasFields = requires {
    Fields<T>::kName;
};

template <typename T>
inline constexpr bool kIsList = false;
template <typename T>
inline constexpr bool kIsList<std::vector<T>> = true;

template <typename T>
inline constexpr bool kIsOptional = false;
template <typename T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

}  // namespace tarnwick::config
