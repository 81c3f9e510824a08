#pragma once

#include <string_view>

#include "async/subprocess.hpp"
#include "async/task_types.hpp"
#include "config/config.hpp"

namespace tarnwick::process {

// One start of an app: opens its network namespace by name, logs the spawning record and starts
// `command` with `args` inside the namespace (searched on the search path when it has no slash, no
// shell), standard input from the null device, standard output and error inherited, as the leader
// of a new process group. Synchronous:
// the namespace is entered by a short-lived thread of its own, never by the caller's.
// Fails with "app={} cannot open namespace {}", "app={} cannot enter namespace {}" or
// "app={} cannot be spawned", each over the system's error.
ChildProcess start_app(const Executor& executor, const config::NamespaceConfig& app, std::string_view namespace_name);

}  // namespace tarnwick::process
