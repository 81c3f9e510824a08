/*
 * Tests debug_quoted, which wraps text in double quotes and escapes quotes, backslashes and
 * control characters, leaving other text as it is.
 */
#include <gtest/gtest.h>

#include "common/debug_quoted.hpp"

namespace tarnwick::text {
namespace {

TEST(DebugQuotedTest, EscapesQuotesBackslashesAndEveryControlCharacter) {
    struct Case {
        const char* name;
        std::string text;
        std::string quoted;
    };
    const Case cases[] = {
        {"empty", "", R"("")"},
        {"plain", "a b", R"("a b")"},
        {"quote, backslash, single quote", "say \"hi\" C:\\ it's", R"("say \"hi\" C:\\ it's")"},
        {"named controls", std::string("\t\r\n\0", 4), R"("\t\r\n\0")"},
        {"other C0 controls and DEL", "\x01\x1b[1m\x1f\x7f", R"("\u{1}\u{1b}[1m\u{1f}\u{7f}")"},
        {"C1 controls", "x\xc2\x80y\xc2\x85\xc2\x9f", R"("x\u{80}y\u{85}\u{9f}")"},
        {"first code points past C1 stay", "\xc2\xa0\xc2\xbf\xc3\xa9", "\"\xc2\xa0\xc2\xbf\xc3\xa9\""},
        {"other scripts and emoji stay", "日本\xf0\x9f\x98\x80", "\"日本\xf0\x9f\x98\x80\""},
        {"invalid bytes pass unchanged",
         "a\xff\xc2"
         "b\xed\xa0\x80",
         "\"a\xff\xc2"
         "b\xed\xa0\x80\""},
        {"a cut C1 sequence is no control", "\xc2", "\"\xc2\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(debug_quoted(c.text), c.quoted);
    }
}

}  // namespace
}  // namespace tarnwick::text
