/*
 * Turns the results of a cache clear and an nft reload into ordered JSON objects.
 */
#include <nlohmann/json.hpp>

#include "dns/dns_cache.hpp"
#include "dns/dns_service.hpp"

namespace tarnwick::dns {

void to_json(nlohmann::ordered_json& json, const DnsCacheClearResult& result) {
    json = nlohmann::ordered_json{{"enabled", result.enabled}, {"memory_removed", result.memory_removed}};
    // redis_removed is always present: the count, or null when the result holds none.
    if (result.redis_removed) {
        json["redis_removed"] = *result.redis_removed;
    } else {
        json["redis_removed"] = nullptr;
    }
}

void to_json(nlohmann::ordered_json& json, const NftReloadResult& result) {
    json = nlohmann::ordered_json{{"route_sets", result.route_sets}};
}

}  // namespace tarnwick::dns
