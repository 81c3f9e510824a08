#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/ip_address.hpp"
#include "config/ip_cidr.hpp"
#include "config/port_rule.hpp"

namespace tarnwick::config {

// The whole configuration as plain values; every default lives here. The keys, in the order in
// which they are written, are the field tables of config_fields.hpp: a new member goes there too.

enum class RestartPolicy : std::uint8_t { Always, Never };

std::string default_dns_bind();
std::vector<std::string> default_dns_upstreams();
std::string default_dns_dashboard_domain();
std::string default_api_bind();

// The most apps a configuration may hold, and so the highest slot.
inline constexpr std::uint16_t kMaxApps = 250;

// One app. `index` is its 1-based slot, set by validation and never read from or written to text.
struct NamespaceConfig {
    std::string name;
    std::string command;
    std::vector<std::string> args;
    std::vector<std::string> domains;
    std::vector<IpAddress> ips;
    std::vector<IpCidr> cidrs;
    std::vector<PortRule> ports;
    RestartPolicy restart = RestartPolicy::Always;
    std::uint16_t index = 0;

    NamespaceConfig clone() const { return *this; }
    friend bool operator==(const NamespaceConfig&, const NamespaceConfig&) = default;
};

struct GatewayConfig {
    bool enabled = false;
    std::vector<std::string> lan_ifaces;
    std::optional<std::string> wan_iface;

    friend bool operator==(const GatewayConfig&, const GatewayConfig&) = default;
};

struct RuleListConfig {
    std::vector<std::string> domains;
    std::vector<IpAddress> ips;
    std::vector<IpCidr> cidrs;
    std::vector<PortRule> ports;

    friend bool operator==(const RuleListConfig&, const RuleListConfig&) = default;
};

struct DnsCacheConfig {
    bool enabled = true;
    std::uint64_t ttl_secs = 300;
    std::optional<std::string> redis_addr;

    friend bool operator==(const DnsCacheConfig&, const DnsCacheConfig&) = default;
};

struct DnsDashboardConfig {
    bool enabled = true;
    std::string domain = default_dns_dashboard_domain();
    std::optional<IpAddress> addr;
    std::uint32_t ttl_secs = 60;

    friend bool operator==(const DnsDashboardConfig&, const DnsDashboardConfig&) = default;
};

struct DnsConfig {
    std::string bind = default_dns_bind();
    std::vector<std::string> upstreams = default_dns_upstreams();
    std::uint64_t request_timeout_ms = 3000;
    DnsCacheConfig cache;
    DnsDashboardConfig dashboard;

    friend bool operator==(const DnsConfig&, const DnsConfig&) = default;
};

struct ApiConfig {
    std::string bind = default_api_bind();

    friend bool operator==(const ApiConfig&, const ApiConfig&) = default;
};

struct Config {
    std::vector<NamespaceConfig> apps;
    std::uint64_t restart_backoff_secs = 2;
    GatewayConfig gateway;
    RuleListConfig whitelist;
    DnsConfig dns;
    ApiConfig api;

    Config clone() const { return *this; }
    friend bool operator==(const Config&, const Config&) = default;

    // Reads, parses and validates the file; every app gets its slot.
    static Config load_from_file(const std::filesystem::path& path);
    // Replaces the file whole, keeping its owner and mode: a failed save leaves the old file as it was
    // (a file that is a mount point is written in place).
    void save_to_file(const std::filesystem::path& path) const;
    // Checks the tree and numbers the apps; throws the first failure.
    void validate_and_index();
};

// Absolute with symbolic links resolved; fails with "cannot canonicalize config path {}" (the path as
// given) over the system's error.
std::filesystem::path canonicalize_config_path(const std::filesystem::path& path);

}  // namespace tarnwick::config
