#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

#include "support/paths.hpp"

namespace tarnwick::testing {

struct ProgramResult {
    std::string out;
    std::string err;
    int status = -1;  // exit status, or 128 + signal
};

// Runs `argv[0]` (a path) with exactly these arguments; argv[0] is passed as given. `env` entries
// "NAME=value" replace the environment when `replace_env` is set, else are added to it.
ProgramResult run_program(const std::string& path, const std::vector<std::string>& argv,
                          const std::vector<std::string>& env = {}, bool replace_env = false);

// Starts `path` with these arguments (argv[0] as given) in the background, standard input and output
// on the null device and standard error shared with the test; the caller waits for the pid. Throws
// when the program cannot be started.
pid_t start_program(const std::string& path, const std::vector<std::string>& argv);

}  // namespace tarnwick::testing
