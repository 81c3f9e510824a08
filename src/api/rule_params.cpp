/*
 * Pure helpers for the rule endpoints: reading the kind segment and bounding a page size.
 */
#include "api/rule_params.hpp"

#include <algorithm>

#include "api/error.hpp"
#include "common/error.hpp"

namespace tarnwick::api::handlers {

using rules::RuleKind;

RuleKind parse_rule_kind(std::string_view segment) {
    try {
        return RuleKind::parse(segment);
    } catch (const Error& error) {
        // The parse error's message is kept unchanged as the bad request's text.
        throw ApiError::bad_request(error.message());
    }
}

std::uint64_t clamp_rule_list_limit(std::uint64_t limit) {
    // For example, 0 becomes 1 and 5000 becomes 1000.
    return std::clamp<std::uint64_t>(limit, 1, kMaxRuleListLimit);
}

}  // namespace tarnwick::api::handlers
