// The content-type gate and the refusal texts of JSON bodies, for each body type the API reads.
#include <gtest/gtest.h>

#include "api/error.hpp"
#include "api/models.hpp"

namespace tarnwick::api {
namespace {

// Runs one parse and turns its result into a single string: "ok " followed by the gtest print of
// the value, or the message of the ApiError, whose kind must be BadRequest. Any other exception
// propagates and fails the test.
template <typename Parse>
std::string outcome(Parse parse, std::string_view body) {
    try {
        return "ok " + ::testing::PrintToString(parse(body));
    } catch (const ApiError& e) {
        EXPECT_EQ(e.kind(), ApiError::Kind::BadRequest);
        return e.message();
    }
}

std::string update(std::string_view body) {
    // Each reader runs one body parser and keeps only the parts the cases compare, so the printed
    // value stays short.
    return outcome([](std::string_view b) { return parse_rule_update_request(b).value; }, body);
}
std::string mutation(std::string_view body) {
    return outcome(
        [](std::string_view b) {
            const auto r = parse_rule_list_mutation_request(b);
            // Items come first, then ids. For example, [["a"], [3]] prints as ({ "a" }, { 3 }).
            return std::make_pair(r.items, r.ids);
        },
        body);
}
std::string import(std::string_view body) {
    return outcome([](std::string_view b) { return parse_domain_import_request(b).domains; }, body);
}
std::string config(std::string_view body) {
    return outcome(
        [](std::string_view b) {
            const auto c = parse_config_body(b);
            // Only the number of apps is kept, so "{}" gives "0".
            return c.apps.size();
        },
        body);
}

// kSyntax heads the cases where the text ends early, lacks a colon or runs on past the value.
// kData heads type, length, duplicate-field, missing-field and unknown-variant errors.
constexpr std::string_view kSyntax = "Failed to parse the request body as JSON: ";
constexpr std::string_view kData = "Failed to deserialize the JSON body into the target type: ";

TEST(JsonBodyTest, RefusalTexts) {
    // The cases show that a struct may also be given as an array of its fields: ["x"] reads "x",
    // while [] fails with invalid length 0. Field names match case-sensitively and unknown fields
    // are skipped, so {"Value": "x", "value": "y"} reads "y".
    const struct {
        std::string (*read)(std::string_view);
        std::string_view body;
        std::string_view prefix;  // empty: read
        // The expected text after the prefix. Positions are 1-based columns; for example, in
        // {"value": 5} the 5 is the eleventh character and the message says column 11, while an
        // empty body reports column 0.
        std::string_view rest;
    } cases[] = {
        {update, "", kSyntax, "EOF while parsing a value at line 1 column 0"},
        {update, "{\"value\": ", kSyntax, "value: EOF while parsing a value at line 1 column 10"},
        {update, "{\"value\" 1}", kSyntax, "value: expected `:` at line 1 column 10"},
        {update, R"({"value": 5})", kData, "value: invalid type: integer `5`, expected a string at line 1 column 11"},
        {update, R"({"value": null})", kData, "value: invalid type: null, expected a string at line 1 column 11"},
        {update, "null", kData, "invalid type: null, expected struct RuleUpdateRequest at line 1 column 1"},
        {update, "{}", kData, "missing field `value` at line 1 column 1"},
        {update, "{\n  \"other\": [1, {\"x\": null}]\n}", kData, "missing field `value` at line 1 column 1"},
        {update, R"(["x"])", "", "\"x\""},
        {update, "[]", kData, "invalid length 0, expected struct RuleUpdateRequest with 1 element at line 1 column 1"},
        {update, R"(["x", "y"])", kSyntax, "trailing characters at line 1 column 7"},
        {update, R"({"value": "x"} {)", kSyntax, "trailing characters at line 1 column 16"},
        {update, "{\"value\": \"x\"} \t\r\n", "", "\"x\""},
        {update, R"({"Value": "x", "value": "y"})", "", "\"y\""},
        {mutation, "{}", "", "({}, {})"},
        {mutation, "[]", "", "({}, {})"},
        {mutation, R"([["a"], [3]])", "", "({ \"a\" }, { 3 })"},
        {mutation, R"({"items": ["a"], "items": []})", kData, "duplicate field `items` at line 1 column 18"},
        {mutation, R"({"items": null})", kData, "items: invalid type: null, expected a sequence at line 1 column 11"},
        {mutation, R"({"ids": [1, "2"]})", kData,
         "ids[1]: invalid type: string \"2\", expected i64 at line 1 column 13"},
        {import, "{}", kData, "missing field `domains` at line 1 column 1"},
        {import, "[]", kData,
         "invalid length 0, expected struct DomainImportRequest with 1 element at line 1 column 1"},
        {import, R"({"domains": ["a.com", true]})", kData,
         "domains[1]: invalid type: boolean `true`, expected a string at line 1 column 23"},
        {config, "{}", "", "0"},
        {config, R"({"apps": [{"name": "a"}]})", kData, "apps[0]: missing field `command` at line 1 column 11"},
        {config, R"({"apps": [{"name": "a", "command": "x", "restart": "sometimes"}]})", kData,
         "apps[0].restart: unknown variant `sometimes`, expected `always` or `never` at line 1 column 52"},
        {config, R"({"apps": [], "apps": []})", kData, "duplicate field `apps` at line 1 column 14"},
        {config, R"({"dns": {"dashboard": {"ttl_secs": 4294967296}}})", kData,
         "dns.dashboard.ttl_secs: invalid value: integer `4294967296`, expected u32 at line 1 column 36"},
        {config, R"({"apps": [{"name": "a", "command": "x", "ports": ["tcp/0"]}]})", kData, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const std::string got = c.read(c.body);
        // An empty prefix expects a successful read that prints `rest`. An empty `rest` checks
        // only the prefix, as for the port case. Otherwise the whole message must match.
        if (c.prefix.empty()) {
            EXPECT_EQ(got, "ok " + std::string(c.rest));
        } else if (c.rest.empty()) {
            // Streaming `got` makes a failure show the full message.
            EXPECT_TRUE(got.starts_with(c.prefix)) << got;
        } else {
            EXPECT_EQ(got, std::string(c.prefix) + std::string(c.rest));
        }
    }
}

// The cases accept application/json and application/<name>+json with a non-empty name, in any
// letter case, with surrounding whitespace allowed. Each parameter after ';' needs '=', and a
// quoted value may contain ';'. Bytes such as 0x01, 0x7F or a UTF-8 letter are refused.
TEST(JsonBodyTest, ContentTypes) {
    const struct {
        std::string_view value;
        bool json;
    } cases[] = {
        {"application/json", true},
        {"application/json; charset=utf-8", true},
        {"Application/JSON;charset=\"utf-8\"", true},
        {"application/json ; a=b; c=\"d;e\"", true},
        {"application/merge-patch+json", true},
        {"application/vnd.api+json; v=1", true},
        {" application/json\t", true},
        {"text/json", false},
        {"application/+json", false},
        {"application/jsonx", false},
        {"application/json+xml", false},
        {"application/xml", false},
        {"application", false},
        {"application/", false},
        {"application/json charset=utf-8", false},
        {"application/json; charset", false},
        {"", false},
        {"application/json; x=\xC3\xA4", false},
        {"application/json\x01", false},
        {"application/json\x7F", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(is_json_content_type(c.value), c.json);
    }
}

}  // namespace
}  // namespace tarnwick::api
