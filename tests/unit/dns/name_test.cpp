/*
 * Checks that DNS names in wire form turn into text and parse back from it. A helper builds each
 * name in wire form after a twelve-byte header and reads it through NameView and
 * WireName::from_view. The table test compares the escaped Unicode text, the ASCII text and the
 * normalized domain for each name, and checks that parsing the ASCII text gives back the same wire
 * name. A second test checks the limits and escape forms that WireName::from_text refuses, each
 * with its exact error text.
 */
#include <gtest/gtest.h>

#include "common/error.hpp"
#include "dns/domain_match.hpp"
#include "dns/name.hpp"

namespace tarnwick::dns {
namespace {

// Writes each label as a one-byte length followed by its bytes, so each label must stay under 256
// bytes.
WireName wire(std::initializer_list<std::string_view> labels) {
    std::vector<std::uint8_t> bytes = {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};  // a header to stand in
    for (const auto label : labels) {
        bytes.push_back(static_cast<std::uint8_t>(label.size()));
        bytes.insert(bytes.end(), label.begin(), label.end());
    }
    // The zero byte is the root label that closes every wire name; for wire({}) it is the whole
    // name.
    bytes.push_back(0);
    // Offset 12 is where the name begins, just past the header bytes written above.
    return WireName::from_view(NameView(bytes, 12));
}

TEST(NameText, LabelsAsText) {
    using namespace std::string_view_literals;
    struct Case {
        std::string_view name;
        WireName wire;
        std::string_view text;        // Unicode form
        std::string_view ascii_text;  // without decoding
        std::string_view normalized;
    };
    // Bytes outside printable ASCII, and the blank, become three-digit decimal escapes, and a dot
    // or backslash inside a label gets a backslash. to_text decodes labels with an xn-- prefix in
    // either case, but a label that fails to decode, is a bare prefix, or would decode to a blank
    // keeps its ASCII form. to_ascii_text never decodes.
    const Case cases[] = {
        {"root", wire({}), ".", ".", ""},
        {"letter case kept", wire({"Mail", "Example", "COM"}), "Mail.Example.COM.", "Mail.Example.COM.",
         "mail.example.com"},
        {"dot inside a label", wire({"a.b", "c"}), "a\\.b.c.", "a\\.b.c.", "a\\.b.c"},
        {"backslash", wire({"a\\b"}), "a\\\\b.", "a\\\\b.", "a\\\\b"},
        {"blank, tab, line feed", wire({"a b\t\n"}), "a\\032b\\009\\010.", "a\\032b\\009\\010.", "a\\032b\\009\\010"},
        {"NUL, DEL and high bytes", wire({"\0\x7f\xff"sv}), "\\000\\127\\255.", "\\000\\127\\255.", "\\000\\127\\255"},
        {"raw UTF-8 stays escaped", wire({"caf\xc3\xa9"}), "caf\\195\\169.", "caf\\195\\169.", "caf\\195\\169"},
        {"printable specials", wire({"*", "_srv-x", "~!\"#$%&'()"}), "*._srv-x.~!\"#$%&'().", "*._srv-x.~!\"#$%&'().",
         "*._srv-x.~!\"#$%&'()"},
        {"xn-- label decoded", wire({"xn--bcher-kva", "example"}),
         "b\xc3\xbc"
         "cher.example.",
         "xn--bcher-kva.example.",
         "b\xc3\xbc"
         "cher.example"},
        {"XN-- in capitals decoded", wire({"WWW", "XN--BCHER-KVA", "Example"}),
         "WWW.b\xc3\xbc"
         "cher.Example.",
         "WWW.XN--BCHER-KVA.Example.",
         "www.b\xc3\xbc"
         "cher.example"},
        {"Cyrillic top-level", wire({"xn--e1afmkfd", "xn--p1ai"}),
         "\xd0\xbf\xd1\x80\xd0\xb8\xd0\xbc\xd0\xb5\xd1\x80.\xd1\x80\xd1\x84.", "xn--e1afmkfd.xn--p1ai.",
         "\xd0\xbf\xd1\x80\xd0\xb8\xd0\xbc\xd0\xb5\xd1\x80.\xd1\x80\xd1\x84"},
        {"invalid punycode kept", wire({"xn--zz", "test"}), "xn--zz.test.", "xn--zz.test.", "xn--zz.test"},
        {"bare prefix kept", wire({"xn--", "test"}), "xn--.test.", "xn--.test.", "xn--.test"},
        {"decoded blank refused", wire({"xn--a b-tda"}), "xn--a\\032b-tda.", "xn--a\\032b-tda.", "xn--a\\032b-tda"},
        {"not an ACE prefix", wire({"xnn--bcher-kva"}), "xnn--bcher-kva.", "xnn--bcher-kva.", "xnn--bcher-kva"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        const auto view = test.wire.view();
        EXPECT_EQ(view.to_text(), test.text);
        EXPECT_EQ(view.to_ascii_text(), test.ascii_text);
        // normalize_domain works on the decoded text: it lowercases ASCII letters, drops the final
        // dot, and turns the root into an empty string.
        EXPECT_EQ(normalize_domain(view.to_text()), test.normalized);
        // The ASCII form reads back to the same wire name.
        EXPECT_EQ(WireName::from_text(view.to_ascii_text()), test.wire);
    }
}

TEST(NameText, FromTextRefusals) {
    struct Case {
        std::string text;
        std::string error;
    };
    // 64 bytes is one over the 63-byte label limit.
    const std::string long_label(64, 'a');
    // The text is 63+63+63+62 characters plus three dots, 254 in all, but on the wire each label
    // adds a length byte and the root adds one: 64+64+64+63+1 = 256, one past the limit.
    const std::string long_name =
        std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(62, 'd');
    // With a 61-byte last label the wire form is 64+64+64+62+1 = 255 bytes, exactly the limit, so
    // it parses.
    const std::string longest = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                                std::string(61, 'd') + ".";
    EXPECT_EQ(WireName::from_text(longest).bytes().size(), 255u);
    // A decimal escape needs exactly three digits, so both \25 and \2x5 are short, and its value
    // must fit in a byte. An empty label can come from a leading dot or from two dots in a row.
    const Case cases[] = {
        {"", "dns name text is empty"},
        {"a..b", "dns name text has an empty label: a..b"},
        {".a", "dns name text has an empty label: .a"},
        {long_label, "dns name text has a label longer than 63 bytes: " + long_label},
        {long_name, "dns name text is longer than 255 bytes: " + long_name},
        {"a\\", "dns name text ends inside an escape: a\\"},
        {"a\\25", "dns name text has a short decimal escape: a\\25"},
        {"a\\2x5", "dns name text has a short decimal escape: a\\2x5"},
        {"a\\256", "dns name text has a decimal escape above 255: a\\256"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.text);
        // A parse that returns is a failure; a thrown Error must carry exactly the expected text.
        try {
            (void)WireName::from_text(test.text);
            ADD_FAILURE() << "accepted";
        } catch (const Error& e) {
            EXPECT_EQ(e.inline_text(), test.error);
        }
    }
    // Escapes give their bytes; a final dot is optional.
    EXPECT_EQ(WireName::from_text("a\\.b\\092\\000.c"), wire({std::string_view("a.b\\\0", 5), "c"}));
    EXPECT_EQ(WireName::from_text("example.com"), WireName::from_text("example.com."));
    // A lone dot is the root, equal to a default WireName.
    EXPECT_EQ(WireName::from_text("."), WireName());
}

}  // namespace
}  // namespace tarnwick::dns
