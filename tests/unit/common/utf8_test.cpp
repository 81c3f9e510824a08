#include <gtest/gtest.h>
#include <vector>

#include "common/utf8.hpp"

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
        {"a\xFF"
         "b",
         "a" + r + "b"},
        {"\xC0\xAF", r + r},  // overlong lead, then a lone continuation
        {"\xE2\x82", r},      // cut short at the end: one replacement
        {"\xE2\x82"
         "x",
         r + "x"},
        {"\xED\xA0\x80", r + r + r},          // surrogate: the lead does not accept A0
        {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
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

namespace tarnwick::utf8 {
namespace {

// Each case: the bytes, and the length of the well-formed sequence at their start (0: none).
TEST(Utf8Test, SequenceLengthFollowsRfc3629) {
    struct Case {
        std::string bytes;
        std::size_t length;
        char32_t code_point;
    };
    const Case cases[] = {
        {"a", 1, U'a'},
        {std::string(1, '\0'), 1, 0},
        {"\x7F", 1, 0x7F},
        {"\xC2\x80", 2, 0x80},
        {"\xDF\xBF", 2, 0x7FF},
        {"\xE0\xA0\x80", 3, 0x800},
        {"\xED\x9F\xBF", 3, 0xD7FF},
        {"\xEE\x80\x80", 3, 0xE000},
        {"\xEF\xBF\xBF", 3, 0xFFFF},
        {"\xF0\x90\x80\x80", 4, 0x10000},
        {"\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
        {"\xC0\x80", 0, 0},          // overlong NUL
        {"\xC1\xBF", 0, 0},          // overlong
        {"\xE0\x9F\xBF", 0, 0},      // overlong three-byte form
        {"\xED\xA0\x80", 0, 0},      // surrogate
        {"\xF0\x8F\xBF\xBF", 0, 0},  // overlong four-byte form
        {"\xF4\x90\x80\x80", 0, 0},  // above U+10FFFF
        {"\xF5\x80\x80\x80", 0, 0},
        {"\x80", 0, 0},      // a trail byte alone
        {"\xE2\x82", 0, 0},  // cut short
        {"\xC3"
         "a",
         0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.bytes));
        const std::string text = "x" + c.bytes;
        EXPECT_EQ(sequence_length(text, 1), c.length);
        if (c.length == 0) {
            EXPECT_EQ(find_invalid(text), 1u);
            continue;
        }
        EXPECT_EQ(decode(text, 1, c.length), c.code_point);
        EXPECT_EQ(find_invalid(text), std::nullopt);
        std::string encoded;
        append(encoded, c.code_point);
        EXPECT_EQ(encoded, c.bytes);
        std::size_t end = text.size();
        EXPECT_EQ(previous(text, 0, end), static_cast<std::int32_t>(c.code_point));
        EXPECT_EQ(end, 1u);
    }
}

// Forward and backward steps agree on where each code point of a long mixed text starts.
TEST(Utf8Test, StepsForwardAndBackMeetAtTheSameBoundaries) {
    const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 b\xF4\x8F\xBF\xBF\xE6\xBC\xA2";
    std::vector<std::size_t> forward{0};
    for (std::size_t pos = 0; pos < text.size();) {
        ASSERT_GE(next(text, pos), 0);
        forward.push_back(pos);
    }
    std::vector<std::size_t> backward{text.size()};
    for (std::size_t end = text.size(); end > 0;) {
        ASSERT_GE(previous(text, 0, end), 0);
        backward.insert(backward.begin(), end);
    }
    EXPECT_EQ(forward, backward);
    EXPECT_EQ(forward.size(), 9u);  // eight code points
}

}  // namespace
}  // namespace tarnwick::utf8
