#pragma once

#include <string>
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
// its mark table named `table`, and a handle for every app as start-up gives one for each namespace
// it started (no supervisor behind them), so reloads write every app's sets.
class StateFixture {
public:
    StateFixture(Runtime& runtime, config::Config config, std::string table = "tarnwick_api_test")
        : StateFixture(runtime, config, std::move(table), handles_for(runtime, config)) {}

private:
    struct Handles {
        ProcessMap processes;
        std::vector<process::CommandReceiver> commands;
    };

    static Handles handles_for(Runtime& runtime, const config::Config& config) {
        Handles handles;
        for (const auto& app : config.apps) {
            auto [handle, commands] = process::AppProcessHandle::create(runtime.executor(), app);
            handles.processes.emplace(app.name, std::move(handle));
            handles.commands.push_back(std::move(commands));
        }
        return handles;
    }

    StateFixture(Runtime& runtime, const config::Config& config, std::string table, Handles handles)
        : commands_(std::move(handles.commands)),
          restart_tx_(make_shutdown_channel(runtime.executor())),
          rules_(rules::RulesStore::open(dir_ / "rules.db")),
          state_(ApiState::create(runtime.executor(), runtime.blocking_executor(), dir_ / "tarnwick.yaml", config,
                                  dns::DnsService::create(runtime.executor(), config.dns, config.gateway,
                                                          config.whitelist, {}, netfilter::NftManager{.table = table}),
                                  std::move(handles.processes), restart_tx_, rules_)) {}

public:
    const ApiState& state() const { return state_; }
    const rules::RulesStore& rules() const { return rules_; }
    const tarnwick::testing::TempDir& dir() const { return dir_; }

private:
    std::vector<process::CommandReceiver> commands_;
    tarnwick::testing::TempDir dir_;
    ShutdownSender restart_tx_;
    rules::RulesStore rules_;
    ApiState state_;
};

}  // namespace tarnwick::api::testing
