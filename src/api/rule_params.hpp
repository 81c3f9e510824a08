#pragma once

#include <cstdint>
#include <string_view>

#include "rules/rule_kind.hpp"

// The pure steps of the rule endpoints.
namespace tarnwick::api {

inline constexpr std::uint64_t kMaxRuleListLimit = 1000;

namespace handlers {

// The kind of the `{kind}` segment; a bad request "unknown rule kind: {}" otherwise.
rules::RuleKind parse_rule_kind(std::string_view segment);

// A page holds at least one rule and at most kMaxRuleListLimit.
std::uint64_t clamp_rule_list_limit(std::uint64_t limit);

}  // namespace handlers
}  // namespace tarnwick::api
