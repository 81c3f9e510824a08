/*
 * Built-in values for the DNS listen address, its upstream resolvers, the dashboard domain and the
 * API listen address.
 */
#include "config/config.hpp"

namespace tarnwick::config {

std::string default_dns_bind() { return "0.0.0.0:53"; }
std::vector<std::string> default_dns_upstreams() { return {"1.1.1.1:53", "8.8.8.8:53"}; }
std::string default_dns_dashboard_domain() { return "tarnwick.local"; }
std::string default_api_bind() { return "0.0.0.0:8080"; }

}  // namespace tarnwick::config
