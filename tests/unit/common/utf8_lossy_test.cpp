#include "common/utf8_lossy.hpp"

#include <gtest/gtest.h>

namespace tarnwick::text {
namespace {

TEST(Utf8LossyTest, ReplacesEachMaximalInvalidSubsequence) {
    struct Case {
        std::string input;
        std::string output;
    };
    const std::string r = "\xEF\xBF\xBD";
    const Case cases[] = {
        {"plain ascii\n", "plain ascii\n"},
        {"gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80", "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"a\xFF" "b", "a" + r + "b"},
        {"\xC0\xAF", r + r},                      // overlong lead, then a lone continuation
        {"\xE2\x82", r},                          // cut short at the end: one replacement
        {"\xE2\x82" "x", r + "x"},
        {"\xED\xA0\x80", r + r + r},              // surrogate: the lead does not accept A0
        {"\xF4\x90\x80\x80", r + r + r + r},      // above U+10FFFF
        {"\xF0\x9F\x98", r},
        {"\x80\x80", r + r},
        {std::string("nul\0inside", 10), std::string("nul\0inside", 10)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(from_utf8_lossy(c.input), c.output);
    }
}

}  // namespace
}  // namespace tarnwick::text
