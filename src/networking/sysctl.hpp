#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tarnwick::networking {

// Makes a boolean kernel setting under /proc/sys read "1": writes "1\n" only when the text, trimmed
// of white space, is not "1" already. Returns whether it wrote. Fails with the system's error.
// The file is resolved in the calling thread's network namespace.
bool ensure_sysctl_enabled(const std::filesystem::path& path);

// The two halves of it, for callers that report a failed read and a failed write apart. Both fail
// with the system's error.
std::string read_sysctl(const std::filesystem::path& path);
void write_sysctl(const std::filesystem::path& path, std::string_view text);

}  // namespace tarnwick::networking
