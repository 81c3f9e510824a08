/*
 * Both values come from the build-time macros TARNWICK_BINARY and TARNWICK_SOURCE_DIR.
 */
#include "support/paths.hpp"

namespace tarnwick::testing {

std::string daemon_path() { return TARNWICK_BINARY; }
std::filesystem::path source_dir() { return TARNWICK_SOURCE_DIR; }

}  // namespace tarnwick::testing
