#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

// What the rule operations return. Members are declared in the order of their JSON keys.
namespace tarnwick::rules {

// One stored rule. `id` is 0 in the rows of a deletion by value; `index` is 0 except in a page.
struct RuleListItem {
    std::int64_t id = 0;
    std::uint64_t index = 0;
    std::string value;

    friend bool operator==(const RuleListItem&, const RuleListItem&) = default;
};

// One page of an app's rules of one kind; `total` counts the rules that match the search.
struct RuleListPage {
    std::string app;
    std::string kind;
    std::uint64_t total = 0;
    std::uint64_t offset = 0;
    std::uint64_t limit = 0;
    std::vector<RuleListItem> items;

    friend bool operator==(const RuleListPage&, const RuleListPage&) = default;
};

// Adding, deleting by value or deleting by ids. `added` holds the values inserted or removed,
// `skipped` those that changed nothing (for ids, the unknown ids in decimal), `rows` one entry per
// `added` value, `total` the app's rules of this kind afterwards.
struct RuleMutationResult {
    std::string app;
    std::string kind;
    std::vector<std::string> added;
    std::vector<std::string> skipped;
    std::vector<RuleListItem> rows;
    std::uint64_t total = 0;

    friend bool operator==(const RuleMutationResult&, const RuleMutationResult&) = default;
};

struct RuleUpdateResult {
    std::string app;
    std::string kind;
    RuleListItem row;
    std::uint64_t total = 0;

    friend bool operator==(const RuleUpdateResult&, const RuleUpdateResult&) = default;
};

// JSON objects with exactly the members above as keys, in declaration order.
void to_json(nlohmann::ordered_json& json, const RuleListItem& item);
void to_json(nlohmann::ordered_json& json, const RuleListPage& page);
void to_json(nlohmann::ordered_json& json, const RuleMutationResult& result);
void to_json(nlohmann::ordered_json& json, const RuleUpdateResult& result);

}  // namespace tarnwick::rules
