/*
 * Serializers that nlohmann's ordered_json finds by argument-dependent lookup when a response
 * model is converted to JSON. Each one replaces the whole object, and ordered_json keeps keys in
 * insertion order, so every body lists its fields in the order written here.
 */
#include <nlohmann/json.hpp>

#include "api/models.hpp"

namespace tarnwick::api {

using nlohmann::ordered_json;

void to_json(ordered_json& json, const HealthResponse& response) { json = ordered_json{{"status", response.status}}; }

void to_json(ordered_json& json, const StatusResponse& response) { json = ordered_json{{"status", response.status}}; }

void to_json(ordered_json& json, const VersionResponse& response) {
    json = ordered_json{{"version", response.version}};
}

void to_json(ordered_json& json, const AppActionResponse& response) {
    json = ordered_json{{"app", response.app}, {"status", response.status}};
}

void to_json(ordered_json& json, const DomainImportResponse& response) {
    json = ordered_json{{"app", response.app},
                        {"added", response.added},
                        {"skipped", response.skipped},
                        {"total_domains", response.total_domains}};
}

// A missing cidr still writes the key, with JSON null; the address and the block go out as their
// text forms.
void to_json(ordered_json& json, const IpSearchResult& result) {
    json = ordered_json{{"app", result.app},
                        {"index", result.index},
                        {"ip", result.ip.to_string()},
                        {"cidr", result.cidr ? ordered_json(result.cidr->to_string()) : ordered_json(nullptr)}};
}

}  // namespace tarnwick::api
