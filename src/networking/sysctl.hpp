#pragma once

#include <filesystem>

namespace tarnwick::networking {

// Makes a boolean kernel setting under /proc/sys read "1": writes "1\n" only when the text, trimmed
// of white space, is not "1" already. Returns whether it wrote. Fails with the system's error.
// The file is resolved in the calling thread's network namespace.
bool ensure_sysctl_enabled(const std::filesystem::path& path);

}  // namespace tarnwick::networking
