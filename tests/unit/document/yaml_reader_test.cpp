// The YAML reader: how scalars are classified, documents counted, aliases kept, input refused.
#include <gtest/gtest.h>

#include "document/yaml_reader.hpp"

namespace tarnwick::document {
namespace {

using namespace std::string_literals;

// One row of the scalar table: the text placed after "v: ", the node kind the reader must assign,
// whether it must mark the node plain, and the decoded text it must keep.
struct ScalarCase {
    std::string text;  // the value of the key `v`
    NodeKind kind;
    // Expected false for every quoted, tagged or block scalar in the table, and true for the rest.
    bool plain;
    // Decoded text with quotes and escapes removed; every Null row expects it empty, even for ~ or
    // null.
    std::string value;
};

// Classification goes by spelling alone. Only lowercase true and false become Bool, while True,
// yes and on stay strings. Integers are plain decimal with an optional minus and no leading zero,
// so 010, +5, 0x10, 0o10 and 1_000 stay strings. A float needs digits after its point, an
// exponent, or the .inf form, so "1." stays a string. In these rows a quote or an explicit tag
// such as !!int always yields a String.
TEST(YamlReaderTest, ClassifiesScalars) {
    const ScalarCase cases[] = {
        {"", NodeKind::Null, true, ""},
        {"~", NodeKind::Null, true, ""},
        {"null", NodeKind::Null, true, ""},
        {"NULL", NodeKind::Null, true, ""},
        {"'null'", NodeKind::String, false, "null"},
        {"\"~\"", NodeKind::String, false, "~"},
        {"true", NodeKind::Bool, true, "true"},
        {"false", NodeKind::Bool, true, "false"},
        {"True", NodeKind::String, true, "True"},
        {"yes", NodeKind::String, true, "yes"},
        {"on", NodeKind::String, true, "on"},
        {"\"true\"", NodeKind::String, false, "true"},
        {"0", NodeKind::Integer, true, "0"},
        {"42", NodeKind::Integer, true, "42"},
        {"-1", NodeKind::Integer, true, "-1"},
        {"18446744073709551616", NodeKind::Integer, true, "18446744073709551616"},
        {"010", NodeKind::String, true, "010"},
        {"+5", NodeKind::String, true, "+5"},
        {"0x10", NodeKind::String, true, "0x10"},
        {"0o10", NodeKind::String, true, "0o10"},
        {"1_000", NodeKind::String, true, "1_000"},
        {"'5'", NodeKind::String, false, "5"},
        {"!!int 5", NodeKind::String, false, "5"},
        {"1.5", NodeKind::Float, true, "1.5"},
        {"1e3", NodeKind::Float, true, "1e3"},
        {"-2.5E-3", NodeKind::Float, true, "-2.5E-3"},
        {".inf", NodeKind::Float, true, ".inf"},
        {"1.", NodeKind::String, true, "1."},
        {"\"a\\tb\\x7F\\u00e9\"", NodeKind::String, false, "a\tb\x7f\u00e9"},
        // Every escape decodes to the code point it names, as UTF-8.
        {"\"\\N\\_\\L\\P\"", NodeKind::String, false, "\u0085\u00a0\u2028\u2029"},
        {"\"\u00e9\\_\u00e9\\N\\x85\"", NodeKind::String, false, "\u00e9\u00a0\u00e9\u0085\u0085"},
        {"|\n  two\n  lines", NodeKind::String, false, "two\nlines\n"},
        {"plain words here", NodeKind::String, true, "plain words here"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Making each case the value of one key gives a single mapping. The final newline ends the
        // block scalar's last line, and clip chomping then keeps exactly one trailing newline
        // after "lines".
        const Document document = read_yaml("v: " + c.text + "\n");
        // The streamed message is evaluated only when the assertion fails, so truncation() is
        // dereferenced only when it is set.
        ASSERT_FALSE(document.truncation()) << document.truncation()->message();
        const DocNode& root = document.node(document.root());
        ASSERT_EQ(root.kind, NodeKind::Mapping);
        // A mapping's children are flattened key and value pairs, so one entry gives two children:
        // index 0 is the key v and index 1 is its value.
        ASSERT_EQ(root.children.size(), 2u);
        const DocNode& value = document.node(root.children[1]);
        EXPECT_EQ(value.kind, c.kind);
        EXPECT_EQ(value.yaml_plain, c.plain);
        EXPECT_EQ(value.text, c.value);
    }
}

// One input stream with two expected messages: the one that stops reading (truncation) and the one
// about content after the first document (trailing). An empty string means none.
struct StreamCase {
    std::string text;
    std::string truncation;
    // Defaulted so that rows expecting no second document can leave it out.
    std::string trailing = "";
};

// Positions are 1-based lines and columns, except that running out of input reports column 0 on
// the line after the last newline. A second document is not a truncation: the first is kept, and
// trailing points at the second "---". A tag and an anchor move the reported quote: in a: !!str &x
// "abc the quote is column 13. A leading byte-order mark does not shift columns.
TEST(YamlReaderTest, DocumentsAndRefusedInput) {
    const StreamCase cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"# only a comment\n", "EOF while parsing a value at line 2 column 0"},
        {"---\n", ""},
        {"a: 1\n", ""},
        {"a: 1\n---\nb: 2\n", "",
         "deserializing from YAML containing more than one document is not supported at line 2 column 1"},
        {"---\n...\n---\n", "",
         "deserializing from YAML containing more than one document is not supported at line 3 column 1"},
        {"a: 1\n...\n# trailing comment\n", ""},
        {"a: [1, 2\n", "end of sequence flow not found at line 2 column 1"},
        {"a: \"abc", "illegal EOF in scalar at line 1 column 8"},
        // A quoted scalar that is never closed, whatever follows its line, at the scalar's position.
        {"a: \"abc\n", "illegal EOF in scalar at line 1 column 4"},
        {"a: 'abc\n", "illegal EOF in scalar at line 1 column 4"},
        {"a: 1\nb: \"x\\\"y\nc: d\n", "illegal EOF in scalar at line 2 column 4"},
        {"a: 'it''s\nc: d\n", "illegal EOF in scalar at line 1 column 4"},
        {"a: !!str &x \"abc\n", "illegal EOF in scalar at line 1 column 13"},
        {"- x\n- \"abc\n", "illegal EOF in scalar at line 2 column 3"},
        {"\"abc: 1\n", "illegal EOF in scalar at line 1 column 1"},
        {"\xEF\xBB\xBF"
         "a: 'abc\n",
         "illegal EOF in scalar at line 1 column 4"},
        {"a: \"x\\\"y\"\nb: 'it''s'\nc: \"two\n  lines\"\nd: \"x\\\n  y\"\ne: '\"'\nf: \"'\"\n", ""},
        {"\xEF\xBB\xBF"
         "a: \"x\"\n",
         ""},
        // A last line without a colon is no key.
        {"k:\n  x: 1\n  domains\n", "could not find expected ':' at line 3 column 3"},
        {"k:\n  x: 1\n  domains", "could not find expected ':' at line 3 column 3"},
        {"a: 1\nfoo\n", "could not find expected ':' at line 2 column 1"},
        {"- b: 1\n  c\n", "could not find expected ':' at line 2 column 3"},
        {"a: [x, b\n", "end of sequence flow not found at line 2 column 1"},
        {"a: {x: 1, b", "end of map flow not found at line 1 column 1"},
        {"{a, b: 1}\n", ""},
        {"? a\n", ""},
        {"[? a, b: ]\n", ""},
        {"a:\n", ""},
        {"a: &n\n", ""},
        {"{a}\n", ""},
        {"a: b: c\n", "illegal map value at line 1 column 5"},
        {"a: *nothing\n", "the referenced anchor is not defined at line 1 column 4"},
        {"a: \xff\n", "stream did not contain valid UTF-8 at line 1 column 4"},
        {"a: 1\nb: \xe2\x82\n", "stream did not contain valid UTF-8 at line 2 column 4"},
        {"a: \0\n"s, "NUL character is not allowed at line 1 column 4"},
        {"\0a: 1"s, "NUL character is not allowed at line 1 column 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const Document document = read_yaml(c.text);
        // Both optional messages are compared as strings, so each row also checks that the message
        // it does not expect is absent.
        EXPECT_EQ(document.truncation() ? document.truncation()->message() : "", c.truncation);
        EXPECT_EQ(document.trailing() ? document.trailing()->message() : "", c.trailing);
    }
}

// An alias becomes its own node whose target is the index of the anchored node. b's value points
// at a's sequence, and the *self inside c's sequence points back at that same sequence, so
// following targets can return to a node already visited.
TEST(YamlReaderTest, AliasesPointAtTheirAnchor) {
    const Document document = read_yaml("a: &list [x, y]\nb: *list\nc: &self [*self]\n");
    ASSERT_FALSE(document.truncation());
    const DocNode& root = document.node(document.root());
    // Three keys, each giving a key child and a value child.
    ASSERT_EQ(root.children.size(), 6u);
    const DocNode& alias = document.node(root.children[3]);
    ASSERT_EQ(alias.kind, NodeKind::Alias);
    EXPECT_EQ(alias.target, root.children[1]);
    const DocNode& self = document.node(root.children[5]);
    ASSERT_EQ(self.children.size(), 1u);
    EXPECT_EQ(document.node(self.children[0]).target, root.children[5]);
}

TEST(YamlReaderTest, KeepsDuplicateKeysAndPositions) {
    const Document document = read_yaml("dns:\n  bind: a\n  bind: b\n");
    const DocNode& dns = document.node(document.node(document.root()).children[1]);
    ASSERT_EQ(dns.children.size(), 4u);
    EXPECT_EQ(document.node(dns.children[3]).text, "b");
    EXPECT_EQ(document.node(dns.children[2]).position, (TextPosition{3, 3}));
}

TEST(YamlReaderTest, DeepNestingIsRefusedWithoutOverflowingTheStack) {
    std::string blocks;
    // Line i is indented i spaces, so each "a:" opens a mapping one level deeper than the one
    // before.
    for (int i = 0; i < 3000; ++i) {
        blocks += std::string(static_cast<std::size_t>(i), ' ') + "a:\n";
    }
    std::string sequences;
    for (int i = 0; i < 3000; ++i) {
        // Each "- " is indented two more spaces than the one before, so each line nests one more
        // sequence.
        sequences += std::string(static_cast<std::size_t>(2 * i), ' ') + "- \n";
    }
    const struct {
        std::string text;
        std::string truncation;  // "" for none; positions of flow starts are yaml-cpp's
    } cases[] = {
        {std::string(kMaxDocumentDepth, '[') + std::string(kMaxDocumentDepth, ']'), ""},
        {std::string(kMaxDocumentDepth + 1, '['), "recursion limit exceeded at line 1 column "},
        {std::string(100000, '['), "recursion limit exceeded at line 1 column "},
        {std::string(100000, '{'), "recursion limit exceeded at line 1 column "},
        {blocks, "recursion limit exceeded at line 129 column 129"},
        {sequences, "recursion limit exceeded at line "},
    };
    for (const auto& c : cases) {
        // Cut to 20 characters so that a failing 100000-character input does not flood the output.
        SCOPED_TRACE(c.text.substr(0, 20));
        const Document document = read_yaml(c.text);
        const std::string message = document.truncation() ? document.truncation()->message() : "";
        // An empty expectation demands no message at all. Otherwise only the prefix is compared,
        // which leaves the position open wherever a row omits it.
        if (c.truncation.empty()) {
            EXPECT_EQ(message, "");
        } else {
            EXPECT_TRUE(message.starts_with(c.truncation)) << message;
        }
    }
}

}  // namespace
}  // namespace tarnwick::document
