#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::api {

// The pairs of an application/x-www-form-urlencoded text, in order: split at "&" (empty pieces
// skipped), each piece at its first "=" (none: an empty value), "+" read as a blank, percent escapes
// decoded (a "%" without two hex digits after it stays as it is), and the bytes taken as UTF-8 with
// each invalid sequence replaced by U+FFFD.
std::vector<std::pair<std::string, std::string>> parse_form_pairs(std::string_view text);

// One key or value decoded as above.
std::string decode_form_component(std::string_view text);

// Percent escapes decoded, nothing else: the bytes of a path segment, which need not be UTF-8.
std::string percent_decode(std::string_view text);

}  // namespace tarnwick::api
