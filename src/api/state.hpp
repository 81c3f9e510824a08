#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/started_slots.hpp"
#include "async/async_mutex.hpp"
#include "async/run_blocking.hpp"
#include "async/shutdown_channel.hpp"
#include "config/config.hpp"
#include "dns/dns_service.hpp"
#include "process/app_process_handle.hpp"
#include "rules/rules_store.hpp"

namespace tarnwick::api {

// The apps started at start-up, by name; built once, never changed.
using ProcessMap = std::map<std::string, process::AppProcessHandle>;

// The configuration as the API sees it. The apps' rule lists are always empty here: the rules live
// in the rules store.
struct ConfigStore {
    std::filesystem::path path;
    config::Config config;
};

// What every handler receives, one copy per request. Copies share the configuration store, the
// process map, the reload lock and the rules store's connection; each is one more sender on the
// shutdown channel. Copying takes no lock.
class ApiState {
public:
    // `blocking_pool` runs the rules store's calls.
    static ApiState create(Executor blocking_pool, std::filesystem::path config_path, config::Config config,
                           dns::DnsService dns, ProcessMap processes, ShutdownSender restart_tx,
                           rules::RulesStore rules);

    // The locked store; the lock is held until the guard goes.
    Task<AsyncGuarded<ConfigStore>::Guard> config() const { return store_->lock(); }

    // Not found: "app not found: {}" with the name as given.
    Task<void> ensure_app_exists(std::string_view app) const;

    struct HydratedConfig {
        std::vector<config::NamespaceConfig> apps;
        config::RuleListConfig whitelist;
    };
    // The stored apps with their rules read from the rules store, and the whitelist; a store error
    // is an internal error with its chain unchanged.
    Task<HydratedConfig> hydrated_apps_and_whitelist() const;

    // Hydrates and hands the result to the DNS side, which rebuilds the routing state and rewrites
    // the mark table. One reload at a time, from reading the rules to the table's end, so the last
    // answered change is also the last one written.
    Task<dns::NftReloadResult> reload_routes() const;

    // One configuration replacement at a time, from its validation to its last handle update; taken
    // before the reload lock, never while holding it.
    Task<AsyncLock> lock_config_replacement() const;
    // Saves `config` (validated, its rules moved out) to the store's path and stores it, under the
    // store's lock; then hands each started app its new settings. Returns what was stored.
    Task<config::Config> replace_config(config::Config config) const;

    // Runs a rules-store call on the blocking pool, so a long store call or a wait for its
    // connection lock never holds a runtime worker. Capture by reference only: g++ 12 destroys the
    // captured copies of a lambda written inside a co_await expression twice.
    template <typename Fn>
    Task<std::invoke_result_t<Fn&>> run_store(Fn fn) const {
        co_return co_await run_blocking(blocking_pool_, std::move(fn));
    }

    const dns::DnsService& dns() const noexcept { return dns_; }
    const ProcessMap& processes() const noexcept { return *processes_; }
    const ShutdownSender& restart_tx() const noexcept { return restart_tx_; }
    const rules::RulesStore& rules() const noexcept { return rules_; }

private:
    ApiState(std::shared_ptr<AsyncGuarded<ConfigStore>> store, dns::DnsService dns,
             std::shared_ptr<const ProcessMap> processes, ShutdownSender restart_tx, rules::RulesStore rules,
             std::shared_ptr<AsyncMutex> reload_lock, Executor blocking_pool)
        : store_(std::move(store)),
          dns_(std::move(dns)),
          processes_(std::move(processes)),
          restart_tx_(std::move(restart_tx)),
          rules_(std::move(rules)),
          reload_lock_(std::move(reload_lock)),
          blocking_pool_(std::move(blocking_pool)) {}

    std::shared_ptr<AsyncGuarded<ConfigStore>> store_;
    dns::DnsService dns_;
    std::shared_ptr<const ProcessMap> processes_;
    ShutdownSender restart_tx_;
    rules::RulesStore rules_;
    std::shared_ptr<AsyncMutex> reload_lock_;
    Executor blocking_pool_;
    // The slots of the namespaces start-up built; a reload writes no other.
    std::shared_ptr<const StartedSlots> started_slots_;
    std::shared_ptr<AsyncMutex> replace_lock_;
};

}  // namespace tarnwick::api
