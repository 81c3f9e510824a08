#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace tarnwick::text {

// Removes Unicode White_Space code points from both ends. Bytes that are not valid UTF-8 are kept.
std::string_view trim(std::string_view s);
bool is_blank(std::string_view s);

// Unicode full lower-case mapping, locale independent; invalid UTF-8 bytes pass through unchanged.
std::string to_lower(std::string_view s);

bool is_valid_utf8(std::string_view s);

// The value of a hexadecimal digit of either case, or -1.
int hex_digit_value(char c) noexcept;

// Equal when only the case of ASCII letters differs (header names, protocol tokens).
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) noexcept;

enum class IntegerError : std::uint8_t { Empty, InvalidDigit, TooLarge };

// "cannot parse integer from empty string", "invalid digit found in string",
// "number too large to fit in target type".
std::string_view describe(IntegerError error);

// A decimal number with an optional leading "+", nothing else, at most `max`. Digits are checked
// left to right, so "256x" read into 8 bits is too large and "25x6" has an invalid digit.
std::optional<IntegerError> parse_decimal(std::string_view s, std::uint64_t max, std::uint64_t& out);

template <std::unsigned_integral T>
T parse_unsigned(std::string_view s) {
    std::uint64_t value = 0;
    if (const auto error = parse_decimal(s, std::numeric_limits<T>::max(), value)) {
        throw Error(std::string(describe(*error)));
    }
    return static_cast<T>(value);
}

}  // namespace tarnwick::text
