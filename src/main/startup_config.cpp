// Start-up from the configuration path to the hydrated apps.
#include <utility>

#include "common/log.hpp"
#include "main/rule_migration.hpp"
#include "main/rules_db_path.hpp"
#include "main/startup.hpp"

namespace tarnwick::daemon {

LoadedConfig load_configuration(const std::string& typed_config_path) {
    auto config_path = config::canonicalize_config_path(typed_config_path);
    auto config = config::Config::load_from_file(config_path);
    // Derived from the canonical path rather than the typed one, so different spellings of one
    // file lead to the same database.
    auto rules_db_path = default_rules_db_path(config_path);
    auto store = rules::RulesStore::open(rules_db_path);
    // Migration must come before hydration so that rules moved out of the file are read back from
    // the database. It may rewrite the file at config_path.
    migrate_yaml_rules(store, config, rules_db_path, config_path);
    auto hydrated_apps = store.hydrate_apps(config.apps);
    // The count logged here is of configured apps, not of the namespaces that start later.
    TW_INFO(log::target::core,
            "loaded {} apps, api_bind={}, dns_bind={}, dns_upstreams={}, gateway_enabled={}, restart_backoff_secs={}",
            config.apps.size(), config.api.bind, config.dns.bind, config.dns.upstreams.size(), config.gateway.enabled,
            config.restart_backoff_secs);
    return LoadedConfig{std::move(config_path), std::move(config), std::move(rules_db_path), std::move(store),
                        std::move(hydrated_apps)};
}

}  // namespace tarnwick::daemon
