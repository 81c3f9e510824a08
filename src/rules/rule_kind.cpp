/*
 * Maps a kind's text back to the kind by exact, case-sensitive comparison with each entry of
 * kAllRuleKinds.
 */
#include "rules/rule_kind.hpp"

#include <fmt/format.h>

#include "common/error.hpp"

namespace tarnwick::rules {

RuleKind RuleKind::parse(std::string_view text) {
    for (const RuleKind kind : kAllRuleKinds) {
        if (text == kind.as_str()) {
            return kind;
        }
    }
    throw Error(fmt::format("unknown rule kind: {}", text));
}

}  // namespace tarnwick::rules
