/*
 * Brings names and configured rules into one compared form and tests a name against a rule. A rule
 * passes through normalize_domain and is then rebuilt label by label, and each label that
 * append_ace_label_unicode decodes is replaced by its lowered Unicode text. domain_matches then
 * needs only byte comparison and the suffix test in is_below.
 */
#include "dns/domain_match.hpp"

#include <span>

#include "common/text.hpp"
#include "dns/name.hpp"

namespace tarnwick::dns {
namespace {

// `name` is "<something>.<suffix>".
bool is_below(std::string_view name, std::string_view suffix) {
    // The byte before the suffix must be a dot: "a.b.c" is below "b.c", "ab.c" is not, and "b.c"
    // itself fails the size test.
    return name.size() > suffix.size() && name.ends_with(suffix) && name[name.size() - suffix.size() - 1] == '.';
}

}  // namespace

std::string normalize_domain(std::string text) {
    while (!text.empty() && text.back() == '.') {
        text.pop_back();
    }
    return text::to_lower(text::trim(text));
}

std::string normalize_domain_rule(const std::string& rule) {
    std::string normalized = normalize_domain(text::to_lower(rule));
    // A rule without "xn--" anywhere has no label to decode and skips the pass.
    if (normalized.find("xn--") == std::string::npos) {
        return normalized;
    }
    std::string decoded;
    decoded.reserve(normalized.size());
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = normalized.find('.', start);
        const std::string_view label =
            std::string_view(normalized).substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        std::string unicode;
        const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(label.data()), label.size());
        if (append_ace_label_unicode(bytes, unicode)) {
            // A question name is lowered after it is decoded; so is the rule.
            decoded += text::to_lower(unicode);
        } else {
            decoded += label;
        }
        if (dot == std::string::npos) {
            return decoded;
        }
        decoded.push_back('.');
        start = dot + 1;
    }
}

bool domain_matches(std::string_view name, std::string_view rule) {
    if (rule.starts_with("*.")) {
        const std::string_view base = rule.substr(2);
        return !base.empty() && is_below(name, base);
    }
    return name == rule || is_below(name, rule);
}

}  // namespace tarnwick::dns
