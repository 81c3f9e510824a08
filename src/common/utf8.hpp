#pragma once

// The one home of UTF-8 handling, on ICU's macros: well-formed means RFC 3629 (no overlong forms,
// no surrogates, nothing above U+10FFFF), and an ill-formed stretch is always cut as ICU cuts it,
// at its maximal subpart (Unicode's recommended practice for U+FFFD substitution).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::utf8 {

// The code point at `pos`, with `pos` moved past it; a negative value for an ill-formed stretch,
// with `pos` moved past its maximal subpart. `pos` must be below s.size().
std::int32_t next(std::string_view s, std::size_t& pos);

// The code point that ends at `end`, with `end` moved to its start, not reaching before `start`;
// a negative value for an ill-formed stretch.
std::int32_t previous(std::string_view s, std::size_t start, std::size_t& end);

// Length of the well-formed sequence at `pos`, or 0 when the bytes there are not one.
std::size_t sequence_length(std::string_view s, std::size_t pos);

// The code point of the well-formed sequence of `length` bytes at `pos`.
char32_t decode(std::string_view s, std::size_t pos, std::size_t length);

// Appends `code_point` (at most U+10FFFF) in UTF-8.
void append(std::string& out, char32_t code_point);

// Offset of the first byte that does not begin a well-formed sequence.
std::optional<std::size_t> find_invalid(std::string_view s);

}  // namespace tarnwick::utf8

namespace tarnwick::text {

// `bytes` as UTF-8, each maximal ill-formed subpart replaced by one U+FFFD, the way tools' output
// is shown in messages.
std::string from_utf8_lossy(std::string_view bytes);

}  // namespace tarnwick::text
