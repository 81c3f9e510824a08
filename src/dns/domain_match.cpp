#include "dns/domain_match.hpp"

#include "common/text.hpp"

namespace tarnwick::dns {
namespace {

// `name` is "<something>.<suffix>".
bool is_below(std::string_view name, std::string_view suffix) {
    return name.size() > suffix.size() && name.ends_with(suffix) &&
           name[name.size() - suffix.size() - 1] == '.';
}

}  // namespace

std::string normalize_domain(std::string text) {
    while (!text.empty() && text.back() == '.') {
        text.pop_back();
    }
    return text::to_lower(text::trim(text));
}

bool domain_matches(std::string_view name, std::string_view rule) {
    if (rule.starts_with("*.")) {
        const std::string_view base = rule.substr(2);
        return !base.empty() && is_below(name, base);
    }
    return name == rule || is_below(name, rule);
}

}  // namespace tarnwick::dns
