/*
 * Picks the address to search from the query parameters, then collects every app entry that equals
 * it or whose CIDR contains it, as results.
 */
#include "api/ip_search.hpp"

#include <fmt/format.h>

#include "api/error.hpp"

namespace tarnwick::api {

IpAddress ip_search_address(const IpSearchQuery& query) {
    // Presence decides the choice, not content: an empty query string still wins over q.
    const auto& chosen = query.query ? query.query : query.q;
    if (!chosen) {
        throw ApiError::bad_request("query parameter is required");
    }
    const auto address = IpAddress::parse(*chosen);
    if (!address) {
        throw ApiError::bad_request(fmt::format("invalid ip query: {}", *chosen));
    }
    return *address;
}

std::vector<IpSearchResult> search_apps_for_address(const std::vector<config::NamespaceConfig>& apps,
                                                    const IpAddress& address) {
    std::vector<IpSearchResult> results;
    for (const auto& app : apps) {
        for (std::size_t i = 0; i < app.ips.size(); ++i) {
            if (app.ips[i] == address) {
                // No cidr marks an exact match in ips, and i is its position there.
                results.push_back({app.name, i, address, std::nullopt});
            }
        }
        // A separate loop puts each app's CIDR matches after its exact matches, with i counted
        // within cidrs.
        for (std::size_t i = 0; i < app.cidrs.size(); ++i) {
            if (app.cidrs[i].contains(address)) {
                results.push_back({app.name, i, address, app.cidrs[i]});
            }
        }
    }
    return results;
}

}  // namespace tarnwick::api
