#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::document {

// Checks and repairs of scalars that yaml-cpp 0.7 reads wrongly, on the text as yaml-cpp counts it
// (byte offsets, without a leading byte order mark).

// The opening quote of the scalar whose node starts at `offset` (at its tag or anchor, if any); none
// for a plain or block scalar.
std::optional<std::size_t> opening_quote(std::string_view source, std::size_t offset);

// Whether the quoted scalar opened at `quote` is closed before the end of the text. yaml-cpp ends an
// unclosed one at the end of a text that ends with a line break, without an error.
bool is_closed(std::string_view source, std::size_t quote);

// yaml-cpp decodes the escapes \N and \_ to the lone bytes 0x85 and 0xA0, not to the code points
// U+0085 and U+00A0 they name; this gives each lone byte its code point. The rest of a scalar is
// well-formed, since the input was.
std::string with_escapes_decoded(const std::string& value);

}  // namespace tarnwick::document
