#pragma once

#include <vector>

#include "api/models.hpp"
#include "common/ip_address.hpp"
#include "config/config.hpp"

// The pure steps of the address search.
namespace tarnwick::api {

// `query` when given (even empty), else `q`, parsed as it is: no trimming. Bad requests: "query
// parameter is required", "invalid ip query: {}".
IpAddress ip_search_address(const IpSearchQuery& query);

// Per app in order: its `ips` equal to the address, then its `cidrs` holding it; an address never
// matches the other family, IPv4-mapped IPv6 included.
std::vector<IpSearchResult> search_apps_for_address(const std::vector<config::NamespaceConfig>& apps,
                                                    const IpAddress& address);

}  // namespace tarnwick::api
