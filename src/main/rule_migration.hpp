#pragma once

#include <filesystem>

#include "config/config.hpp"
#include "rules/rules_store.hpp"

namespace tarnwick::daemon {

// Moves the apps' rule lists still held in the configuration file into the rules database. When
// anything moved, the file at `config_path` is rewritten with those lists emptied (their keys stay)
// and one info record says so; otherwise nothing is written or logged. A failure leaves the rules
// that were stored before it in the database.
void migrate_yaml_rules(const rules::RulesStore& store, config::Config& config, const std::filesystem::path& db_path,
                        const std::filesystem::path& config_path);

}  // namespace tarnwick::daemon
