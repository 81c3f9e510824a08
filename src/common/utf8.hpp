#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::utf8 {

// Length of the well-formed UTF-8 sequence at `pos` (RFC 3629: no overlong forms, no surrogates, at
// most U+10FFFF), or 0 when the bytes there are not one.
std::size_t sequence_length(std::string_view s, std::size_t pos);

// The code point of the well-formed sequence of `length` bytes at `pos`.
char32_t decode(std::string_view s, std::size_t pos, std::size_t length);

void append(std::string& out, char32_t code_point);

// Offset of the first byte that does not begin a well-formed sequence.
std::optional<std::size_t> find_invalid(std::string_view s);

}  // namespace tarnwick::utf8
