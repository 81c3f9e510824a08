/*
 * Runs the migration, and only when it reports that rules moved does it write the emptied rule
 * lists back to the configuration file and log both paths.
 */
#include "main/rule_migration.hpp"

#include "common/log.hpp"

namespace tarnwick::daemon {

void migrate_yaml_rules(const rules::RulesStore& store, config::Config& config, const std::filesystem::path& db_path,
                        const std::filesystem::path& config_path) {
    if (!store.migrate_from_yaml(config)) {
        return;
    }
    config.save_to_file(config_path);
    TW_INFO(log::target::core, "legacy yaml rules migrated to sqlite db={} and removed from {}", db_path.string(),
            config_path.string());
}

}  // namespace tarnwick::daemon
