// The strict JSON reader: syntax failures with their positions, the tree it keeps, its depth limit.
#include <chrono>
#include <gtest/gtest.h>

#include "document/json_reader.hpp"

namespace tarnwick::document {
namespace {

using namespace std::string_literals;

// The truncation and the trailing failure, "" for none.
std::pair<std::string, std::string> failures(const std::string& text) {
    // The truncation is the failure that stopped reading before a value was complete; the trailing
    // failure is any text left after a complete value.
    const Document document = read_json(text);
    return {document.truncation() ? document.truncation()->message() : "",
            document.trailing() ? document.trailing()->message() : ""};
}

// Most cases fail by truncation alone, so the trailing text defaults to none.
struct SyntaxCase {
    std::string text;
    std::string truncation;
    std::string trailing = "";
};

TEST(JsonReaderTest, SyntaxFailuresAndPositions) {
    const SyntaxCase cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"\n\n", "EOF while parsing a value at line 3 column 0"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {"[", "EOF while parsing a list at line 1 column 1"},
        {"[1", "EOF while parsing a list at line 1 column 2"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"[,]", "expected value at line 1 column 2"},
        {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"{,}", "key must be a string at line 1 column 2"},
        {"tru", "EOF while parsing a value at line 1 column 3"},
        {"trux", "expected ident at line 1 column 4"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"falsy", "expected ident at line 1 column 5"},
        {"True", "expected value at line 1 column 1"},
        {"01", "invalid number at line 1 column 2"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"-a", "invalid number at line 1 column 2"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.a", "invalid number at line 1 column 3"},
        {"1e", "EOF while parsing a value at line 1 column 2"},
        {"1e+x", "invalid number at line 1 column 4"},
        {".5", "expected value at line 1 column 1"},
        {"+1", "expected value at line 1 column 1"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"\\x\"", "invalid escape at line 1 column 3"},
        {"\"\\u12\"", "invalid escape at line 1 column 6"},
        {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
        {"\"\\uD800\"", "lone leading surrogate in hex escape at line 1 column 8"},
        {"\"\\uD800\\", "EOF while parsing a string at line 1 column 8"},
        {"\"\\uDC00\"", "invalid unicode code point at line 1 column 2"},
        {"\"\\uD800\\u0041\"", "invalid unicode code point at line 1 column 2"},
        {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
        {"\"a\xc0\x80\"", "invalid unicode code point at line 1 column 3"},         // overlong
        {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2"},      // a surrogate
        {"\"\xf4\x90\x80\x80\"", "invalid unicode code point at line 1 column 2"},  // above U+10FFFF
        {"\"\xe2\x82\"", "invalid unicode code point at line 1 column 2"},          // cut short
        {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},                    // no byte order mark
        {"\xff", "expected value at line 1 column 1"},
        {"{\n  \"a\": [1,\n   2,,]}", "expected value at line 3 column 6"},
        {"{} x", "", "trailing characters at line 1 column 4"},
        {"{}\n\n x", "", "trailing characters at line 3 column 2"},
        {"{}{}", "", "trailing characters at line 1 column 3"},
        {"1 2", "", "trailing characters at line 1 column 3"},
        {"{} \t\r\n", ""},
        {" \"\\u00e9\\ud83d\\ude00\" ", ""},
        {"\"a\\u0000b\"", ""},
        {"-0", ""},
        {"-0.5e+3", ""},
        {"1E-2", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Both failures are compared for every case, so a trailing case must also report no
        // truncation.
        const auto [truncation, trailing] = failures(c.text);
        EXPECT_EQ(truncation, c.truncation);
        EXPECT_EQ(trailing, c.trailing);
    }
}

TEST(JsonReaderTest, KeepsOrderDuplicatesKindsAndPositions) {
    const Document document = read_json("{\"b\": 1,\n \"a\": [true, null, -0.5e3, \"x\\n\\u00e9\\/\"],\n \"b\": 2}");
    ASSERT_FALSE(document.truncation());
    // A mapping keeps keys and values as alternating children, so three pairs give six children,
    // with duplicates and written order kept.
    const DocNode& root = document.node(document.root());
    ASSERT_EQ(root.kind, NodeKind::Mapping);
    ASSERT_EQ(root.children.size(), 6u);
    EXPECT_EQ(document.node(root.children[0]).text, "b");
    EXPECT_EQ(document.node(root.children[2]).text, "a");
    EXPECT_EQ(document.node(root.children[4]).text, "b");
    EXPECT_EQ(document.node(root.children[5]).text, "2");
    EXPECT_EQ(document.node(root.children[4]).position, (TextPosition{3, 2}));

    const DocNode& list = document.node(root.children[3]);
    ASSERT_EQ(list.children.size(), 4u);
    EXPECT_EQ(list.position, (TextPosition{2, 7}));
    const NodeKind kinds[] = {NodeKind::Bool, NodeKind::Null, NodeKind::Float, NodeKind::String};
    for (std::size_t i = 0; i < 4; ++i) {
        const DocNode& item = document.node(list.children[i]);
        EXPECT_EQ(item.kind, kinds[i]) << i;
        // JSON nodes never carry the YAML plain-scalar mark, since only a YAML reader produces
        // plain scalars.
        EXPECT_FALSE(item.yaml_plain);
    }
    // Numbers keep the text as written, not a normalized form.
    EXPECT_EQ(document.node(list.children[2]).text, "-0.5e3");
    EXPECT_EQ(document.node(list.children[3]).text, "x\n\u00e9/");
    EXPECT_EQ(document.node(root.children[1]).text, "1");
}

TEST(JsonReaderTest, DecodesSurrogatePairs) {
    // Surrogate pairs are decoded whether their hex digits are lowercase or uppercase.
    const Document document = read_json("\"\\ud83d\\ude00\\uD83D\\uDE00\"");
    ASSERT_FALSE(document.truncation());
    EXPECT_EQ(document.node(document.root()).text, "\U0001F600\U0001F600");
}

TEST(JsonReaderTest, CapsNestingDepth) {
    const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    // Nesting exactly kMaxDocumentDepth deep is accepted and one level more is refused; column 129
    // is where the refusing '[' sits.
    EXPECT_EQ(failures(nested(kMaxDocumentDepth)).first, "");
    EXPECT_EQ(failures(nested(kMaxDocumentDepth + 1)).first, "recursion limit exceeded at line 1 column 129");

    std::string objects;
    for (int i = 0; i < 200; ++i) {
        objects += "{\"a\":";
    }
    // Each "{\"a\":" prefix is five bytes, so after 128 of them the next '{' sits at column 641
    // and is refused.
    EXPECT_EQ(failures(objects).first, "recursion limit exceeded at line 1 column 641");

    // Two mebibytes of "[" end in a clean refusal, quickly, without deep recursion anywhere.
    const auto start = std::chrono::steady_clock::now();
    // The refusal comes at the same column, so reading stops at the limit rather than scanning the
    // whole input; the time bound checks it does so quickly.
    EXPECT_EQ(failures(std::string(2 * 1024 * 1024, '[')).first, "recursion limit exceeded at line 1 column 129");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

}  // namespace
}  // namespace tarnwick::document
