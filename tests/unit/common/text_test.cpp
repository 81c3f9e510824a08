/*
 * Checks the text helpers against fixed cases: trim and is_blank on Unicode white space, to_lower
 * across scripts, UTF-8 validity, and strict decimal parsing through parse_decimal and the
 * throwing parse_unsigned.
 */
#include <gtest/gtest.h>

#include "common/text.hpp"

namespace tarnwick::text {
namespace {

// trim strips only White_Space code points from both ends, and it stops at any invalid byte or
// NUL, so those inputs come back whole.
TEST(TextTest, TrimsUnicodeWhiteSpaceOnly) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"", ""},
        {"  a b  ", "a b"},
        {"\t\n\v\f\r a \r\n", "a"},
        {"\u00a0x\u00a0", "x"},              // no-break space
        {"\u3000x\u2029", "x"},              // ideographic space, paragraph separator
        {"\u200bx\u200b", "\u200bx\u200b"},  // zero width space is not White_Space
        {"\u0085x", "x"},                    // next line
        {"\xff x \xff", "\xff x \xff"},      // invalid bytes stop the trim
        {std::string("\0x\0", 3), std::string("\0x\0", 3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(trim(c.in), c.out);
    }
    EXPECT_TRUE(is_blank(" \u2003\t"));
    EXPECT_FALSE(is_blank(" . "));
    // The empty string counts as blank.
    EXPECT_TRUE(is_blank(""));
}

TEST(TextTest, LowerCaseIsUnicodeAware) {
    EXPECT_EQ(to_lower("TCP/80"), "tcp/80");
    EXPECT_EQ(to_lower("ÄÖÜ.Example"), "äöü.example");
    // The last capital sigma becomes the final form while the inner ones become the ordinary small
    // sigma, so the lowering looks at where a letter stands in the word.
    EXPECT_EQ(to_lower("ΣΊΣΥΦΟΣ"), "σίσυφος");  // final sigma
    // Invalid bytes pass through unchanged while the letters around them are still lowered.
    EXPECT_EQ(to_lower("A\xffZ"), "a\xffz");
}

TEST(TextTest, Utf8Validity) {
    EXPECT_TRUE(is_valid_utf8("plain äöü 漢字"));
    EXPECT_FALSE(is_valid_utf8("\xc3"));
    EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // a surrogate
    EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));      // overlong
}

// parse_decimal takes one leading '+' and leading zeros. Signs like '-', spaces, hex, decimal
// points, a second '+' and an embedded NUL are InvalidDigit. A value past max is TooLarge even
// when an invalid digit follows, as "256x" shows, and 5000 nines report TooLarge rather than
// wrapping.
TEST(TextTest, StrictUnsignedIntegers) {
    struct Case {
        std::string in;
        std::uint64_t max;
        std::optional<IntegerError> error;
        std::uint64_t value;
    };
    const Case cases[] = {
        {"0", 255, std::nullopt, 0},
        {"255", 255, std::nullopt, 255},
        {"+8", 255, std::nullopt, 8},
        {"007", 255, std::nullopt, 7},
        {"256", 255, IntegerError::TooLarge, 0},
        {"256x", 255, IntegerError::TooLarge, 0},
        {"25x6", 255, IntegerError::InvalidDigit, 0},
        {"", 255, IntegerError::Empty, 0},
        {"+", 255, IntegerError::InvalidDigit, 0},
        {"-1", 255, IntegerError::InvalidDigit, 0},
        {"-", 255, IntegerError::InvalidDigit, 0},
        {" 1", 255, IntegerError::InvalidDigit, 0},
        {"1 ", 255, IntegerError::InvalidDigit, 0},
        {"0x10", 65535, IntegerError::InvalidDigit, 0},
        {"1.5", 65535, IntegerError::InvalidDigit, 0},
        {"++1", 65535, IntegerError::InvalidDigit, 0},
        {std::string("1\0", 2), 65535, IntegerError::InvalidDigit, 0},
        {"18446744073709551615", UINT64_MAX, std::nullopt, UINT64_MAX},
        {"18446744073709551616", UINT64_MAX, IntegerError::TooLarge, 0},
        {std::string(5000, '9'), UINT64_MAX, IntegerError::TooLarge, 0},
        {"65535", 65535, std::nullopt, 65535},
        {"65536", 65535, IntegerError::TooLarge, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in.substr(0, 40));
        // value starts at 12345 and is checked only on success, so what a failed parse leaves in
        // it is not pinned.
        std::uint64_t value = 12345;
        EXPECT_EQ(parse_decimal(c.in, c.max, value), c.error);
        if (!c.error) {
            EXPECT_EQ(value, c.value);
        }
    }
}

// parse_unsigned uses the target type's maximum as the limit, so 300 is too large for uint8_t.
// Each error surfaces as an Error with a fixed text.
TEST(TextTest, ParseUnsignedThrowsTheThreeTexts) {
    EXPECT_EQ(parse_unsigned<std::uint16_t>("443"), 443);
    auto message = [](std::string_view s) {
        try {
            parse_unsigned<std::uint8_t>(s);
            return std::string("no error");
        } catch (const Error& e) {
            return e.inline_text();
        }
    };
    EXPECT_EQ(message(""), "cannot parse integer from empty string");
    EXPECT_EQ(message("a"), "invalid digit found in string");
    EXPECT_EQ(message("300"), "number too large to fit in target type");
}

}  // namespace
}  // namespace tarnwick::text
