#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "rules/rule_kind.hpp"

namespace tarnwick::rules {

// The canonical texts of a batch of rule values, in order. A blank entry adds nothing; a domain adds
// its bare name and then its "*." form. Repeated entries are kept. The first entry that does not
// parse fails the whole batch with its error.
std::vector<std::string> normalize_rules(RuleKind kind, std::vector<std::string> values);

// The canonical text of one value. A blank value is an error, and a domain yields only itself.
std::string normalize_rule(RuleKind kind, std::string_view value);

}  // namespace tarnwick::rules
