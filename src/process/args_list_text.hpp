#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::process {

// One argument in double quotes, with backslash escapes for quotes, backslashes and control
// characters (\t, \r, \n, \0 by name, any other as \u{hex}), so a record shows every argument
// exactly and on one line.
std::string quoted_argument(std::string_view argument);

// The arguments as a list: ["a", "b c"]; an empty list is [].
std::string args_list_text(const std::vector<std::string>& args);

}  // namespace tarnwick::process
