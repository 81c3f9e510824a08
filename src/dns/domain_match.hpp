#pragma once

#include <string>
#include <string_view>

namespace tarnwick::dns {

// The one form in which names are compared, stored and logged: every final "." removed, then white
// space trimmed at both ends, then Unicode full lower case. The order matters: "a.b. " keeps its dot.
std::string normalize_domain(std::string text);

// A configured domain rule in the form question names are compared in: lower case, normalised,
// and every "xn--" label decoded to Unicode as a question name's label is, so that "xn--p1ai" and
// "рф" are one rule. A label that does not decode stays as written.
std::string normalize_domain_rule(const std::string& rule);

// Both sides already normalised; compared byte for byte. "*.s" matches every name below s at any
// depth but not s itself ("*." alone matches nothing); any other rule matches the name itself and
// every name below it.
bool domain_matches(std::string_view name, std::string_view rule);

}  // namespace tarnwick::dns
