#pragma once

#include <cstdint>
#include <string_view>

namespace tarnwick::rules {

// The kind of a rule. Its text is what URLs, the `kind` column and every result carry.
class RuleKind {
public:
    enum Value : std::uint8_t { Domains, Ips, Cidrs, Ports };

    constexpr RuleKind(Value value) noexcept : value_(value) {}  // NOLINT: a kind is its value

    // Exactly one of "domains", "ips", "cidrs", "ports"; else "unknown rule kind: {}".
    static RuleKind parse(std::string_view text);

    constexpr std::string_view as_str() const noexcept {
        switch (value_) {
            case Domains: return "domains";
            case Ips: return "ips";
            case Cidrs: return "cidrs";
            case Ports: return "ports";
        }
        return "domains";
    }

    constexpr operator Value() const noexcept { return value_; }  // NOLINT: lets a kind be switched on

private:
    Value value_;
};

inline constexpr RuleKind kAllRuleKinds[] = {RuleKind::Domains, RuleKind::Ips, RuleKind::Cidrs, RuleKind::Ports};

}  // namespace tarnwick::rules
