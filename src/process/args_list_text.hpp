#pragma once

#include <string>
#include <vector>

namespace tarnwick::process {

// The arguments as a list, each in text::debug_quoted form: ["a", "b c"]; an empty list is [].
std::string args_list_text(const std::vector<std::string>& args);

}  // namespace tarnwick::process
