#pragma once

#include <filesystem>
#include <string>

namespace tarnwick::testing {

// The built daemon and the top of the source tree. Defined in one file only, so that a clone in
// another folder recompiles that file alone.
std::string daemon_path();
std::filesystem::path source_dir();

}  // namespace tarnwick::testing
