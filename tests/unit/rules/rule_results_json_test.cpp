/*
 * Checks the JSON form of the three result types: keys follow declaration order, a 64-bit unsigned
 * offset prints in full, a negative id prints as given, and an empty mutation result still has
 * every key, with empty arrays and a zero total.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "rules/rule_results.hpp"

namespace tarnwick::rules {
namespace {

// Compact output with no indent and with ensure_ascii off, so non-ASCII text stays as UTF-8.
// Invalid UTF-8 is replaced instead of throwing.
std::string compact(const nlohmann::ordered_json& json) {
    return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

TEST(RuleResultsJsonTest, KeysInDeclarationOrder) {
    // The offset is the largest 64-bit unsigned value, which must not wrap or turn negative in the
    // output.
    const RuleListPage page{"x", "ips", 7, 18446744073709551615ULL, 2, {{-3, 5, "10.0.0.1"}}};
    EXPECT_EQ(compact(page), R"({"app":"x","kind":"ips","total":7,"offset":18446744073709551615,"limit":2,)"
                             R"("items":[{"id":-3,"index":5,"value":"10.0.0.1"}]})");
    const RuleMutationResult mutation{"x", "domains", {"a.com"}, {"7"}, {{1, 0, "a.com"}}, 1};
    EXPECT_EQ(compact(mutation), R"({"app":"x","kind":"domains","added":["a.com"],"skipped":["7"],)"
                                 R"("rows":[{"id":1,"index":0,"value":"a.com"}],"total":1})");
    EXPECT_EQ(compact(RuleMutationResult{"x", "ports"}),
              R"({"app":"x","kind":"ports","added":[],"skipped":[],"rows":[],"total":0})");
    const RuleUpdateResult update{"x", "cidrs", {4, 0, "10.0.0.0/8"}, 3};
    EXPECT_EQ(compact(update), R"({"app":"x","kind":"cidrs","row":{"id":4,"index":0,"value":"10.0.0.0/8"},"total":3})");
}

}  // namespace
}  // namespace tarnwick::rules
