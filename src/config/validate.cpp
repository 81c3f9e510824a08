/*
 * Checks a loaded configuration before use. The gateway, DNS and API sections each get their own
 * validator, which throws an Error whose message names the offending key.
 * Config::validate_and_index then numbers the apps from 1 in list order while refusing blank or
 * duplicate names and blank commands. The first failing check stops everything, so later sections
 * are not looked at. Socket addresses are parsed with the given message wrapped around the
 * parser's own error.
 */
#include <fmt/format.h>
#include <set>

#include "common/error.hpp"
#include "common/socket_address.hpp"
#include "common/text.hpp"
#include "config/config.hpp"
#include "config/interface_name.hpp"

namespace tarnwick::config {
namespace {

SocketAddress parse_socket_address(std::string message, std::string_view text) {
    return with_context(std::move(message), [&] { return SocketAddress::from_str(text); });
}

// The Redis address as the cache client will dial it: trimmed, without "redis://" and one final "/".
std::string_view redis_socket_text(std::string_view value) {
    std::string_view rest = text::trim(value);
    constexpr std::string_view kScheme = "redis://";
    if (rest.starts_with(kScheme)) {
        rest.remove_prefix(kScheme.size());
    }
    if (!rest.empty() && rest.back() == '/') {
        rest.remove_suffix(1);
    }
    return rest;
}

void validate_gateway(const GatewayConfig& gateway) {
    // A disabled gateway is not checked at all, so bad interface names pass while it is off.
    if (!gateway.enabled) {
        return;
    }
    if (gateway.lan_ifaces.empty()) {
        throw Error("gateway.lan_ifaces must contain at least one interface when gateway.enabled=true");
    }
    // Blank names are reported with their own message before any name's validity is checked.
    for (const auto& name : gateway.lan_ifaces) {
        if (text::is_blank(name)) {
            throw Error("gateway.lan_ifaces must not contain empty interface names");
        }
    }
    // These names are written into nft scripts, whose quoted strings have no escapes.
    for (const auto& name : gateway.lan_ifaces) {
        if (!is_valid_interface_name(name)) {
            throw Error(fmt::format("gateway.lan_ifaces contains an invalid interface name: {}", name));
        }
    }
    if (gateway.wan_iface) {
        if (text::is_blank(*gateway.wan_iface)) {
            throw Error("gateway.wan_iface must not be empty when set");
        }
        if (!is_valid_interface_name(*gateway.wan_iface)) {
            throw Error(fmt::format("gateway.wan_iface={} is not a valid interface name", *gateway.wan_iface));
        }
    }
}

void validate_dns(const DnsConfig& dns) {
    if (text::is_blank(dns.bind)) {
        throw Error("dns.bind must not be empty");
    }
    if (parse_socket_address(fmt::format("dns.bind={} is not a valid socket address", dns.bind), dns.bind).port == 0) {
        throw Error("dns.bind must use a non-zero port");
    }
    if (dns.upstreams.empty()) {
        throw Error("dns.upstreams must contain at least one server");
    }
    // Every upstream is looked at for blanks before the first one is parsed.
    for (const auto& upstream : dns.upstreams) {
        if (text::is_blank(upstream)) {
            throw Error("dns.upstreams must not contain empty values");
        }
    }
    for (const auto& upstream : dns.upstreams) {
        const auto address =
            parse_socket_address(fmt::format("dns upstream {} is not a valid socket address", upstream), upstream);
        if (address.port == 0) {
            throw Error(fmt::format("dns upstream {} must use a non-zero port", upstream));
        }
    }
    if (dns.request_timeout_ms == 0) {
        throw Error("dns.request_timeout_ms must be greater than 0");
    }
    // The TTL only matters for an enabled cache, so ttl_secs=0 passes while the cache is off.
    if (dns.cache.enabled && dns.cache.ttl_secs == 0) {
        throw Error("dns.cache.ttl_secs must be greater than 0 when dns.cache.enabled=true");
    }
    if (dns.dashboard.enabled) {
        if (text::is_blank(dns.dashboard.domain)) {
            throw Error("dns.dashboard.domain must not be empty when enabled");
        }
        // Only "*" is checked for; other characters of the domain are left as they are.
        if (dns.dashboard.domain.find('*') != std::string::npos) {
            throw Error("dns.dashboard.domain must not contain wildcards");
        }
        if (dns.dashboard.ttl_secs == 0) {
            throw Error("dns.dashboard.ttl_secs must be greater than 0 when enabled");
        }
    }
    // Checked even when the cache is disabled, since the address is validated whenever it is set.
    if (dns.cache.redis_addr) {
        const auto& value = *dns.cache.redis_addr;
        if (text::is_blank(value)) {
            throw Error("dns.cache.redis_addr must not be empty when set");
        }
        // Port 0 is the client's concern, not refused here.
        const auto address = redis_socket_text(value);
        parse_socket_address(fmt::format("dns.cache.redis_addr={} is not a valid socket address", address), address);
    }
}

void validate_api(const ApiConfig& api) {
    if (text::is_blank(api.bind)) {
        throw Error("api.bind must not be empty");
    }
    if (parse_socket_address(fmt::format("api.bind={} is not a valid socket address", api.bind), api.bind).port == 0) {
        throw Error("api.bind must use a non-zero port");
    }
}

}  // namespace

void Config::validate_and_index() {
    if (apps.empty()) {
        throw Error("config must contain at least one app");
    }
    // The message names 250 as the limit, so it must change together with kMaxApps.
    if (apps.size() > kMaxApps) {
        throw Error("MVP supports up to 250 apps");
    }
    validate_gateway(gateway);
    validate_dns(dns);
    validate_api(api);

    // Views into the app names; they stay valid because apps is not resized during the loop.
    std::set<std::string_view> names;
    // Slots start at 1: the first app gets index 1, the third gets 3, and the error for a blank
    // name uses the same number.
    std::uint16_t slot = 0;
    for (auto& app : apps) {
        // The slot is set before the app's own checks, so a failing app already holds it.
        app.index = ++slot;
        if (text::is_blank(app.name)) {
            throw Error(fmt::format("app #{} has an empty name", slot));
        }
        // Names are compared byte for byte, so "Web" and "web" both pass.
        if (!names.insert(app.name).second) {
            throw Error(fmt::format("duplicate app name: {}", app.name));
        }
        if (text::is_blank(app.command)) {
            throw Error(fmt::format("app {} has an empty command", app.name));
        }
    }
}

}  // namespace tarnwick::config
