/*
 * Text helpers used across the program: Unicode-aware trimming and lower-casing built on the utf8
 * module and ICU, ASCII-only digit and case helpers, and a checked decimal parser. Ill-formed
 * UTF-8 is never rejected here. trim treats it as a boundary that is not space, and to_lower
 * copies it through unchanged. parse_decimal reports failures as IntegerError values, which
 * describe turns into messages.
 */
#include "common/text.hpp"

#include <algorithm>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "common/utf8.hpp"

namespace tarnwick::text {
// The front loop stops at the first code point that is not White_Space, or at an ill-formed
// stretch. The back loop then walks backward but never below begin. An all-space string therefore
// ends with begin == end == size and yields an empty view. Example: "  ab\t" gives begin 2 and end
// 4, which is "ab".
std::string_view trim(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        std::size_t next = begin;
        const UChar32 c = utf8::next(s, next);
        if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) {
            break;
        }
        begin = next;
    }
    std::size_t end = s.size();
    while (end > begin) {
        std::size_t previous = end;
        const UChar32 c = utf8::previous(s, begin, previous);
        if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) {
            break;
        }
        end = previous;
    }
    return s.substr(begin, end - begin);
}

bool is_blank(std::string_view s) { return trim(s).empty(); }

int hex_digit_value(char c) noexcept {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) noexcept {
    // Sizes are compared first, which also keeps the three-iterator std::equal inside b. Bytes at
    // or above 0x80 must match exactly.
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

bool is_valid_utf8(std::string_view s) { return !utf8::find_invalid(s); }

std::string to_lower(std::string_view s) {
    bool ascii = true;
    for (char ch : s) {
        if (static_cast<unsigned char>(ch) >= 0x80) {
            ascii = false;
            break;
        }
    }
    std::string out;
    if (ascii) {
        out.reserve(s.size());
        for (char ch : s) {
            out.push_back(ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch);
        }
        return out;
    }
    // Lower-case each valid run as a whole (final sigma needs its context); keep invalid bytes.
    std::size_t pos = 0;
    // Each pass either lowers a maximal run of well-formed code points or copies exactly the
    // ill-formed stretch that utf8::next skips, so pos always moves forward.
    while (pos < s.size()) {
        std::size_t run_end = pos;
        while (run_end < s.size()) {
            std::size_t next = run_end;
            if (utf8::next(s, next) < 0) {
                break;
            }
            run_end = next;
        }
        if (run_end > pos) {
            const auto run = s.substr(pos, run_end - pos);
            icu::UnicodeString::fromUTF8(icu::StringPiece(run.data(), static_cast<std::int32_t>(run.size())))
                .toLower(icu::Locale::getRoot())
                .toUTF8String(out);
            pos = run_end;
        } else {
            std::size_t next = pos;
            utf8::next(s, next);
            out.append(s.substr(pos, next - pos));
            pos = next;
        }
    }
    return out;
}

std::string_view describe(IntegerError error) {
    switch (error) {
        case IntegerError::Empty: return "cannot parse integer from empty string";
        case IntegerError::InvalidDigit: return "invalid digit found in string";
        case IntegerError::TooLarge: return "number too large to fit in target type";
    }
    // Reached only for a value outside the three enumerators.
    return "invalid digit found in string";
}

std::optional<IntegerError> parse_decimal(std::string_view s, std::uint64_t max, std::uint64_t& out) {
    if (s.empty()) {
        return IntegerError::Empty;
    }
    if (s.front() == '+') {
        s.remove_prefix(1);
        if (s.empty()) {
            return IntegerError::InvalidDigit;
        }
    }
    std::uint64_t value = 0;
    for (char ch : s) {
        if (ch < '0' || ch > '9') {
            return IntegerError::InvalidDigit;
        }
        const auto digit = static_cast<std::uint64_t>(ch - '0');
        // Checking before multiplying keeps value * 10 + digit within max and within 64 bits.
        // Example with max 255 and "256": after "25", digit 6 gives (255 - 6) / 10 = 24, and 25 >
        // 24 yields TooLarge.
        if (value > (max - digit) / 10) {
            return IntegerError::TooLarge;
        }
        value = value * 10 + digit;
    }
    out = value;
    return std::nullopt;
}

}  // namespace tarnwick::text
