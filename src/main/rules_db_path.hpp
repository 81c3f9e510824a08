#pragma once

#include <filesystem>

namespace tarnwick::daemon {

// Where the rules of the configuration at `config_path` (canonical) live: a configuration under
// /etc/tarnwick keeps them in /var/lib/tarnwick/rules.sqlite3; any other beside itself, its
// extension replaced by "sqlite3" (or ".sqlite3" appended when its name has none).
std::filesystem::path default_rules_db_path(const std::filesystem::path& config_path);

}  // namespace tarnwick::daemon
