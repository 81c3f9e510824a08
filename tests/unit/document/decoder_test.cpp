// The decoder machinery as request bodies use it: small structs, the array form, signed integers.
#include <gtest/gtest.h>

#include "document/decoder.hpp"
#include "document/json_reader.hpp"
#include "document/yaml_reader.hpp"

namespace tarnwick::document {
namespace {

// A body with one required string field.
struct UpdateRequest {
    std::string value;
};

// A body whose two list fields are both optional.
struct MutationRequest {
    std::vector<std::string> items;
    std::vector<std::int64_t> ids;
};

UpdateRequest read_update(Decoder& d, NodeId id) {
    UpdateRequest request;
    // Each field spec gives its name, whether it is required, and a reader for its value; "value"
    // is required, which is why "{}" reports a missing field.
    const FieldSpec fields[] = {{"value", true, [&](NodeId v) { request.value = d.read_string(v); }}};
    // The type name appears in messages about the array form, for example "expected struct
    // RuleUpdateRequest with 1 element".
    d.read_struct(id, "RuleUpdateRequest", fields);
    return request;
}

MutationRequest read_mutation(Decoder& d, NodeId id) {
    MutationRequest request;
    // Both fields are optional, so a missing one leaves its vector empty and "{}" decodes to ({},
    // {}).
    const FieldSpec fields[] = {
        {"items", false, [&](NodeId v) { request.items = d.read_list(v, [&](NodeId i) { return d.read_string(i); }); }},
        {"ids", false, [&](NodeId v) { request.ids = d.read_list(v, [&](NodeId i) { return d.read_i64(i); }); }},
    };
    d.read_struct(id, "RuleListMutationRequest", fields);
    return request;
}

// Turns a decode into one comparable string: "ok " followed by the printed value, or the failure's
// kind and message.
template <typename Read>
std::string outcome(const std::string& body, Read read) {
    try {
        return "ok " + testing::PrintToString(decode_document(read_json(body), read));
    } catch (const ReadError& e) {
        // Syntax failures come from the reader and data failures from decoding; the prefix lets a
        // case tell them apart.
        return std::string(e.kind() == ReadErrorKind::Syntax ? "syntax: " : "data: ") + e.message();
    }
}

std::string update(const std::string& body) {
    return outcome(body, [](Decoder& d, NodeId id) { return read_update(d, id).value; });
}

std::string mutation(const std::string& body) {
    return outcome(body, [](Decoder& d, NodeId id) {
        const auto request = read_mutation(d, id);
        // Returns a pair so the printed form shows both lists, for example "({}, { 0 })".
        return std::make_pair(request.items, request.ids);
    });
}

TEST(DecoderTest, RequestBodies) {
    const struct {
        // A function pointer picks which body shape a case decodes.
        std::string (*read)(const std::string&);
        std::string body;
        std::string expected;
    } cases[] = {
        {update, "", "syntax: EOF while parsing a value at line 1 column 0"},
        {update, R"({"value": 5})", "data: value: invalid type: integer `5`, expected a string at line 1 column 11"},
        {update, "{}", "data: missing field `value` at line 1 column 1"},
        {update, R"(["x"])", "ok \"x\""},
        {update, "[]", "data: invalid length 0, expected struct RuleUpdateRequest with 1 element at line 1 column 1"},
        {update, R"(["x", "y"])", "syntax: trailing characters at line 1 column 7"},
        {update, R"({"value": "x"} y)", "syntax: trailing characters at line 1 column 16"},
        {update, "{\"value\": \"x\"} \t\r\n", "ok \"x\""},
        {update, R"({"value": "x", "value": "y"})", "data: duplicate field `value` at line 1 column 16"},
        {mutation, "{}", "ok ({}, {})"},
        {mutation, R"({"items": ["a"], "items": []})", "data: duplicate field `items` at line 1 column 18"},
        {mutation, R"({"ids": [-9223372036854775808, 9223372036854775807, 0]})",
         "ok ({}, { -9223372036854775808, 9223372036854775807, 0 })"},
        {mutation, R"({"ids": [9223372036854775808]})",
         "data: ids[0]: invalid value: integer `9223372036854775808`, expected i64 at line 1 column 10"},
        {mutation, R"({"ids": [-9223372036854775809]})",
         "data: ids[0]: invalid value: integer `-9223372036854775809`, expected i64 at line 1 column 10"},
        {mutation, R"({"ids": [1.5]})",
         "data: ids[0]: invalid type: floating point `1.5`, expected i64 at line 1 column 10"},
        {mutation, R"({"ids": ["1"]})", "data: ids[0]: invalid type: string \"1\", expected i64 at line 1 column 10"},
        {mutation, "{\"items\": [\"a\nb\"]}",
         "syntax: items[0]: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 14"},
        {mutation, "{\"items\": [\"\\\"\\n\\u0001\"], \"ids\": null}",
         "data: ids: invalid type: null, expected a sequence at line 1 column 34"},
        {mutation, R"({"items": [{"x": 1}]})",
         "data: items[0]: invalid type: map, expected a string at line 1 column 12"},
        {mutation, R"({"items": "a\"b"})",
         "data: items: invalid type: string \"a\\\"b\", expected a sequence at line 1 column 11"},
    };
    // Columns count from 1 at the first character of the offending value; in {"value": 5}, the 5
    // sits at column 11.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(c.read(c.body), c.expected);
    }
}

// A value inside a container that the reader never finished: JSON names its type on first sight, as a
// streaming reader does; YAML raises the reader's failure, since yaml-cpp may have made the value up.
TEST(DecoderTest, ValueInAnUnfinishedContainer) {
    // Each document is read up front and holds the reader's failure next to whatever tree it built
    // before the text ran out.
    const struct {
        Document document;
        std::string expected;
    } cases[] = {
        {read_json(R"({"value": [)"), "data: value: invalid type: sequence, expected a string at line 1 column 11"},
        {read_json(R"({"value": {"x": 1)"), "data: value: invalid type: map, expected a string at line 1 column 11"},
        {read_yaml("value: [\n"), "syntax: value: end of sequence flow not found at line 2 column 1"},
        {read_yaml("value: {x: 1\n"), "syntax: value: end of map flow not found at line 2 column 1"},
        {read_yaml("value: [a, b\n"), "syntax: value: end of sequence flow not found at line 2 column 1"},
        {read_yaml("x: [a, b\nvalue: c\n"), "syntax: x: end of sequence flow not found at line 2 column 6"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        try {
            // read_update is passed directly, so the failure comes from the required string field
            // "value".
            decode_document(c.document, read_update);
            ADD_FAILURE() << "read";
        } catch (const ReadError& e) {
            EXPECT_EQ(std::string(e.kind() == ReadErrorKind::Syntax ? "syntax: " : "data: ") + e.message(), c.expected);
        }
    }
}

TEST(DecoderTest, ErrorCarriesItsParts) {
    try {
        decode_document(read_json("{\n  \"value\": true\n}"), read_update);
        FAIL() << "read";
    } catch (const ReadError& e) {
        EXPECT_EQ(e.kind(), ReadErrorKind::Data);
        EXPECT_EQ(e.reason(), "invalid type: boolean `true`, expected a string");
        EXPECT_EQ(e.path(), "value");
        EXPECT_EQ(e.position(), (TextPosition{2, 12}));
        // The message joins the path, the reason and the position in that order.
        EXPECT_EQ(e.message(), "value: invalid type: boolean `true`, expected a string at line 2 column 12");
    }
}

}  // namespace
}  // namespace tarnwick::document
