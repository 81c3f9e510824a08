/*
 * Serialises the rule result structs with nlohmann's ordered_json, so keys come out in the order
 * listed. Vectors of items and rows nest through the RuleListItem overload, which the library
 * finds by argument-dependent lookup.
 */
#include <nlohmann/json.hpp>

#include "rules/rule_results.hpp"

namespace tarnwick::rules {

void to_json(nlohmann::ordered_json& json, const RuleListItem& item) {
    json = nlohmann::ordered_json{{"id", item.id}, {"index", item.index}, {"value", item.value}};
}

// items is converted element by element through the RuleListItem overload above.
void to_json(nlohmann::ordered_json& json, const RuleListPage& page) {
    json = nlohmann::ordered_json{{"app", page.app},       {"kind", page.kind},   {"total", page.total},
                                  {"offset", page.offset}, {"limit", page.limit}, {"items", page.items}};
}

// added and skipped become JSON arrays of strings; rows become arrays of item objects.
void to_json(nlohmann::ordered_json& json, const RuleMutationResult& result) {
    json = nlohmann::ordered_json{{"app", result.app},         {"kind", result.kind}, {"added", result.added},
                                  {"skipped", result.skipped}, {"rows", result.rows}, {"total", result.total}};
}

void to_json(nlohmann::ordered_json& json, const RuleUpdateResult& result) {
    json = nlohmann::ordered_json{
        {"app", result.app}, {"kind", result.kind}, {"row", result.row}, {"total", result.total}};
}

}  // namespace tarnwick::rules
