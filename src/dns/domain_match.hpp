#pragma once

#include <string>
#include <string_view>

namespace tarnwick::dns {

// The one form in which names are compared, stored and logged: every final "." removed, then white
// space trimmed at both ends, then Unicode full lower case. The order matters: "a.b. " keeps its dot.
std::string normalize_domain(std::string text);

// Both sides already normalised; compared byte for byte. "*.s" matches every name below s at any
// depth but not s itself ("*." alone matches nothing); any other rule matches the name itself and
// every name below it.
bool domain_matches(std::string_view name, std::string_view rule);

}  // namespace tarnwick::dns
