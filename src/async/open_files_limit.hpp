#pragma once

#include <cstdint>

namespace tarnwick {

// Raises the soft open-files limit to the hard one (a service starts with 1,024 soft), so the
// descriptor budget is taken from all the process may have. When that fails the limit stays as it
// was and a warning says so. Returns the soft limit in force afterwards. Call it before any task
// runs: the budget is computed once from it.
std::uint64_t raise_open_files_limit();

}  // namespace tarnwick
