#pragma once

#include <string>
#include <string_view>

namespace tarnwick::text {

// `text` in double quotes with backslash escapes for quotes, backslashes and control characters:
// \t, \r, \n and \0 by name, any other C0 or C1 control character and DEL as \u{hex}. It is the
// debug form Rust prints and serde quotes, so a record or message shows a text exactly and on one
// line. Bytes that are not valid UTF-8 pass unchanged.
std::string debug_quoted(std::string_view text);

}  // namespace tarnwick::text
