/*
 * Moves rules in two directions. hydrate_apps builds copies of the apps whose four rule lists are
 * replaced by what the store holds, parsing the stored texts back into typed values.
 * migrate_from_yaml hands any lists still in the configuration to add_rules and empties them.
 * parse_stored and to_texts convert between the typed lists and the text the store keeps.
 */
#include <fmt/format.h>

#include "common/error.hpp"
#include "common/ip_address.hpp"
#include "config/ip_cidr.hpp"
#include "config/port_rule.hpp"
#include "rules/rules_store.hpp"

// Moving rule lists between the configuration model and the database.
namespace tarnwick::rules {
namespace {

// Every stored text read with `parse`; the first failure is wrapped in `context`.
template <typename T, typename Parse>
std::vector<T> parse_stored(const std::vector<std::string>& texts, const std::string& context, Parse parse) {
    // Only Error is caught and given the context; any other exception passes through as thrown.
    std::vector<T> values;
    values.reserve(texts.size());
    try {
        for (const std::string& text : texts) {
            values.push_back(parse(text));
        }
    } catch (const Error& error) {
        // The context names the app and the kind, so one bad stored row fails the whole hydrate
        // with a message that shows where it came from.
        throw error.context(context);
    }
    return values;
}

// Each value's to_string text, in order. This is the form passed to add_rules during migration.
template <typename T>
std::vector<std::string> to_texts(const std::vector<T>& values) {
    std::vector<std::string> texts;
    texts.reserve(values.size());
    for (const T& value : values) {
        texts.push_back(value.to_string());
    }
    return texts;
}

}  // namespace

// Each list_values call takes the store lock on its own, so an app's four lists are read in
// separate locked sections, not as one snapshot. Domains are taken as stored, without any parsing.
std::vector<config::NamespaceConfig> RulesStore::hydrate_apps(const std::vector<config::NamespaceConfig>& apps) const {
    std::vector<config::NamespaceConfig> hydrated;
    hydrated.reserve(apps.size());
    for (const config::NamespaceConfig& app : apps) {
        // The input stays as it was. Every rule list of the copy is replaced, so rules still held
        // in the app's own lists do not appear in the result.
        config::NamespaceConfig copy = app.clone();
        copy.domains = list_values(app.name, RuleKind::Domains);
        const auto ips = list_values(app.name, RuleKind::Ips);
        copy.ips = parse_stored<IpAddress>(ips, fmt::format("cannot parse stored IP rules for app={}", app.name),
                                           [](const std::string& text) { return IpAddress::from_str(text); });
        const auto cidrs = list_values(app.name, RuleKind::Cidrs);
        copy.cidrs =
            parse_stored<config::IpCidr>(cidrs, fmt::format("cannot parse stored CIDR rules for app={}", app.name),
                                         [](const std::string& text) { return config::IpCidr::from_str(text); });
        const auto ports = list_values(app.name, RuleKind::Ports);
        copy.ports =
            parse_stored<config::PortRule>(ports, fmt::format("cannot parse stored port rules for app={}", app.name),
                                           [](const std::string& text) { return config::PortRule::from_str(text); });
        hydrated.push_back(std::move(copy));
    }
    return hydrated;
}

// Returns true when at least one non-empty list was handed to add_rules, even if every value was
// skipped as already stored. add_rules normalizes, so a domain is stored as both its bare and its
// "*." form.
bool RulesStore::migrate_from_yaml(config::Config& config) const {
    bool moved = false;
    for (config::NamespaceConfig& app : config.apps) {
        // Each list is emptied only once it is stored, so a failure leaves it and the later ones as
        // they were.
        auto move_list = [&](auto& list, RuleKind kind, std::vector<std::string> texts) {
            if (list.empty()) {
                return;
            }
            moved = true;
            add_rules(app.name, kind, std::move(texts));
            list.clear();
        };
        // The domains are passed as a copy taken before the call, because the lambda clears the
        // same vector once it is stored.
        move_list(app.domains, RuleKind::Domains, app.domains);
        move_list(app.ips, RuleKind::Ips, to_texts(app.ips));
        move_list(app.cidrs, RuleKind::Cidrs, to_texts(app.cidrs));
        move_list(app.ports, RuleKind::Ports, to_texts(app.ports));
    }
    return moved;
}

}  // namespace tarnwick::rules
