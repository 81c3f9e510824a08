#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/http_message.hpp"
#include "async/task_types.hpp"
#include "common/ip_address.hpp"
#include "config/config.hpp"
#include "config/ip_cidr.hpp"

// What the API reads from query strings and JSON bodies, and what it writes back. Members are
// declared in the order of their fields and keys. Every reading refuses with a bad request whose
// message is the refusal text.
namespace tarnwick::api {

inline constexpr std::uint64_t kDefaultRuleListLimit = 200;
inline constexpr std::size_t kJsonBodyLimit = 2 * 1024 * 1024;

struct RuleListQuery {
    std::uint64_t offset = 0;
    std::uint64_t limit = kDefaultRuleListLimit;
    std::optional<std::string> q;
    std::optional<std::string> query;

    // `q` when given (even empty), else `query`, trimmed of Unicode white space and lower-cased.
    std::optional<std::string> filter() const;
};

struct IpSearchQuery {
    std::optional<std::string> query;
    std::optional<std::string> q;
};

struct RuleListMutationRequest {
    std::vector<std::string> items;
    std::vector<std::int64_t> ids;
};

struct RuleUpdateRequest {
    std::string value;
};

struct DomainImportRequest {
    std::vector<std::string> domains;
};

// Query strings: the text after "?" (an absent one reads as empty).
RuleListQuery read_rule_list_query(std::string_view query_string);
IpSearchQuery read_ip_search_query(std::string_view query_string);

// JSON bodies already buffered: parse and decode only.
RuleListMutationRequest parse_rule_list_mutation_request(std::string_view body);
RuleUpdateRequest parse_rule_update_request(std::string_view body);
DomainImportRequest parse_domain_import_request(std::string_view body);
config::Config parse_config_body(std::string_view body);

// A JSON content type: printable ASCII and tabs only, a media type of type application whose subtype
// is json or ends in "+json", parameters allowed.
bool is_json_content_type(std::string_view value);

// The content-type gate, then the body buffered up to kJsonBodyLimit.
Task<std::string> read_json_body(ApiRequest& request);

// The whole reading of a JSON body.
Task<RuleListMutationRequest> read_rule_list_mutation_request(ApiRequest& request);
Task<RuleUpdateRequest> read_rule_update_request(ApiRequest& request);
Task<DomainImportRequest> read_domain_import_request(ApiRequest& request);
Task<config::Config> read_config_request(ApiRequest& request);

struct HealthResponse {
    std::string status;
};

struct StatusResponse {
    std::string status;
};

struct VersionResponse {
    std::string version;
};

struct AppActionResponse {
    std::string app;
    std::string status;
};

struct DomainImportResponse {
    std::string app;
    std::vector<std::string> added;
    std::vector<std::string> skipped;
    std::uint64_t total_domains = 0;
};

// One match of a searched address: `index` is its place in the app's `ips`, or in `cidrs` when
// `cidr` is set.
struct IpSearchResult {
    std::string app;
    std::uint64_t index = 0;
    IpAddress ip;
    std::optional<config::IpCidr> cidr;
};

void to_json(nlohmann::ordered_json& json, const HealthResponse& response);
void to_json(nlohmann::ordered_json& json, const StatusResponse& response);
void to_json(nlohmann::ordered_json& json, const VersionResponse& response);
void to_json(nlohmann::ordered_json& json, const AppActionResponse& response);
void to_json(nlohmann::ordered_json& json, const DomainImportResponse& response);
void to_json(nlohmann::ordered_json& json, const IpSearchResult& result);

}  // namespace tarnwick::api
