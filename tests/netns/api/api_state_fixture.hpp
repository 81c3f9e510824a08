#pragma once

#include <string>
#include <utility>
#include <vector>

#include "api/state.hpp"
#include "async/runtime.hpp"
#include "async/shutdown_channel.hpp"
#include "dns/dns_service.hpp"
#include "rules/rules_store.hpp"
#include "support/temp_dir.hpp"

namespace tarnwick::api::testing {

inline config::Config config_with_apps(const std::vector<std::string>& names) {
    config::Config config;
    for (const auto& name : names) {
        config.apps.push_back(config::NamespaceConfig{.name = name, .command = "/bin/true"});
    }
    config.validate_and_index();
    return config;
}

// A real state: a rules database in a temporary folder, a DNS handle from the default settings with
// its mark table named `table`, and a handle for every app, as after a start-up that brought up every
// namespace; the fixture keeps the handles' command channels open in place of their supervisors.
class StateFixture {
public:
    StateFixture(Runtime& runtime, config::Config config, std::string table = "tarnwick_api_test")
        : restart_tx_(make_shutdown_channel(runtime.executor())),
          rules_(rules::RulesStore::open(dir_ / "rules.db")),
          state_(ApiState::create(
              runtime.blocking_executor(), dir_ / "tarnwick.yaml", config,
              dns::DnsService::create(runtime.executor(), runtime.blocking_executor(), config.dns, config.gateway,
                                      config.whitelist, {}, netfilter::NftManager{.table = table}),
              start_apps(runtime, config), restart_tx_, rules_)) {}

    const ApiState& state() const { return state_; }
    const rules::RulesStore& rules() const { return rules_; }
    const tarnwick::testing::TempDir& dir() const { return dir_; }

private:
    ProcessMap start_apps(Runtime& runtime, const config::Config& config) {
        ProcessMap processes;
        for (const auto& app : config.apps) {
            auto [handle, commands] = process::AppProcessHandle::create(runtime.executor(), app);
            processes.insert_or_assign(app.name, std::move(handle));
            commands_.push_back(std::move(commands));
        }
        return processes;
    }

    std::vector<process::CommandReceiver> commands_;
    tarnwick::testing::TempDir dir_;
    ShutdownSender restart_tx_;
    rules::RulesStore rules_;
    ApiState state_;
};

}  // namespace tarnwick::api::testing
