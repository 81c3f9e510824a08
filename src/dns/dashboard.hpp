#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/ip_address.hpp"
#include "config/config.hpp"
#include "dns/dns_service.hpp"
#include "dns/message.hpp"

namespace tarnwick::dns {

// The host's own IPv4 address: the source address the kernel picks for 1.1.1.1 port 80, found by
// connecting a UDP socket, which sends nothing. Throws "cannot bind local IP detection socket",
// "cannot detect local IP from default route" or "cannot read local IP detection socket address"
// over the operating system's error.
IpAddress detect_local_ip();

// The configured dashboard name in the form question names take: normalised, with labels in the
// "xn--" form decoded, so "xn--bcher-kva.de" and "Bücher.DE." both give "bücher.de".
std::string dashboard_domain_form(std::string_view configured);

// The alias when the dashboard is on and its name is not empty: the configured address, else
// the detected one; nothing when detection fails. Logs the alias at info.
std::optional<DashboardAlias> make_dashboard_alias(const config::DnsDashboardConfig& dashboard);

// The local answer for a request whose first question names the alias; nothing otherwise.
std::optional<DashboardAnswer> build_dashboard_response(const DashboardAlias& alias, const Message& request);

}  // namespace tarnwick::dns
