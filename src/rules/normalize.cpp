/*
 * Turns user-given rule values into the canonical text stored for each kind. Domains are cleaned
 * and may be expanded; IPs, CIDRs and port rules are parsed and printed back by their own types.
 * normalize_rules handles a batch and skips blanks, while normalize_rule handles one value and
 * rejects a blank. Both use the helpers below.
 */
#include "rules/normalize.hpp"

#include "common/error.hpp"
#include "common/ip_address.hpp"
#include "common/text.hpp"
#include "config/ip_cidr.hpp"
#include "config/port_rule.hpp"

namespace tarnwick::rules {
namespace {

// Trimmed, trailing dots removed, lower-cased. Blanks that the dots hid stay.
std::string clean_domain(std::string_view value) {
    // Example: "  Example.COM.. " is trimmed to "Example.COM..", loses both dots, and is returned
    // as "example.com".
    std::string_view name = text::trim(value);
    while (!name.empty() && name.back() == '.') {
        name.remove_suffix(1);
    }
    return text::to_lower(name);
}

// Example: both "example.com" and "*.example.com" yield "example.com" and then "*.example.com".
// "*.*.x" keeps a star after its prefix, so it is kept as given and alone. An empty domain adds
// nothing.
void add_domain_forms(std::string domain, std::vector<std::string>& out) {
    if (domain.empty()) {
        return;
    }
    // base views into domain, and domain is moved only on the branch that returns without reading
    // base again.
    const std::string_view base =
        std::string_view(domain).starts_with("*.") ? std::string_view(domain).substr(2) : std::string_view(domain);
    if (base.find('*') != std::string_view::npos) {
        out.push_back(std::move(domain));
        return;
    }
    // The wildcard is built from base before anything is added, so the bare name always comes
    // first.
    std::string wildcard = "*." + std::string(base);
    out.emplace_back(base);
    out.push_back(std::move(wildcard));
}

// parse reports bad syntax by an empty result, so the Error is raised here. The address's printed
// form is the canonical text.
std::string canonical_ip(std::string_view trimmed) {
    const auto address = IpAddress::parse(trimmed);
    if (!address) {
        throw Error("invalid IP address syntax");
    }
    return address->to_string();
}

// The text is parsed and printed back by IpCidr, so equal ranges written differently store alike
// only as far as to_string makes them.
std::string canonical_cidr(std::string_view trimmed) { return config::IpCidr::from_str(trimmed).to_string(); }

// Callers lower-case port rules before this, unlike IPs and CIDRs, which are parsed only trimmed.
std::string canonical_port_rule(std::string_view lowered) { return config::PortRule::from_str(lowered).to_string(); }

}  // namespace

std::vector<std::string> normalize_rules(RuleKind kind, std::vector<std::string> values) {
    std::vector<std::string> out;
    // A domain can add two entries per value, so the batch reserves twice the room for domains.
    out.reserve(kind == RuleKind::Domains ? values.size() * 2 : values.size());
    for (const std::string& value : values) {
        switch (kind) {
            case RuleKind::Domains: add_domain_forms(clean_domain(value), out); break;
            case RuleKind::Ips:
                if (const auto trimmed = text::trim(value); !trimmed.empty()) {
                    out.push_back(canonical_ip(trimmed));
                }
                break;
            case RuleKind::Cidrs:
                if (const auto trimmed = text::trim(value); !trimmed.empty()) {
                    out.push_back(canonical_cidr(trimmed));
                }
                break;
            case RuleKind::Ports:
                // Lower-casing happens before the emptiness check; trimming alone decides whether
                // the entry is blank.
                if (const auto lowered = text::to_lower(text::trim(value)); !lowered.empty()) {
                    out.push_back(canonical_port_rule(lowered));
                }
                break;
        }
    }
    return out;
}

// Unlike the batch, a domain is not expanded into its "*." form: "*.example.com" and "example.com"
// each come back as cleaned.
std::string normalize_rule(RuleKind kind, std::string_view value) {
    switch (kind) {
        case RuleKind::Domains: {
            std::string domain = clean_domain(value);
            if (domain.empty()) {
                throw Error("domain rule cannot be empty");
            }
            return domain;
        }
        case RuleKind::Ips: {
            const auto trimmed = text::trim(value);
            if (trimmed.empty()) {
                throw Error("IP rule cannot be empty");
            }
            return canonical_ip(trimmed);
        }
        case RuleKind::Cidrs: {
            const auto trimmed = text::trim(value);
            if (trimmed.empty()) {
                throw Error("CIDR rule cannot be empty");
            }
            return canonical_cidr(trimmed);
        }
        case RuleKind::Ports: {
            const auto lowered = text::to_lower(text::trim(value));
            if (lowered.empty()) {
                throw Error("port rule cannot be empty");
            }
            return canonical_port_rule(lowered);
        }
    }
    // Reached only if the kind holds a value outside the four enumerators.
    throw Error("unknown rule kind");
}

}  // namespace tarnwick::rules
