#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "api/state.hpp"
#include "async/descriptor_budget.hpp"
#include "async/shutdown_channel.hpp"
#include "async/task.hpp"
#include "config/config.hpp"
#include "dns/dns_service.hpp"
#include "netfilter/nat_entry.hpp"
#include "netfilter/nft_manager.hpp"
#include "networking/namespace_network.hpp"
#include "networking/netlink_connection.hpp"
#include "process/app_process_handle.hpp"
#include "rules/rules_store.hpp"

// The start-up sequence, in four stages the main task runs one after the other. Each stage either
// returns what the main task holds from then on, or throws and leaves in place whatever it made.
namespace tarnwick::daemon {

// The configuration and the rules: loaded, migrated out of the file, read back per app.
struct LoadedConfig {
    std::filesystem::path config_path;  // canonical
    config::Config config;              // after a migration the apps' rule lists are empty
    std::filesystem::path rules_db_path;
    rules::RulesStore store;
    std::vector<config::NamespaceConfig> hydrated_apps;  // configuration order
};

// Canonical path, load and validation, rules database, migration, hydration, and the "loaded {}
// apps" record. Synchronous: file and database work, run off the runtime's workers.
LoadedConfig load_configuration(const std::string& typed_config_path);

// The host side: one namespace per app that could be set up, and their way to the internet.
struct HostNetworks {
    networking::NetlinkHandle host_netlink;
    std::vector<config::NamespaceConfig> started_apps;   // hydrated, configuration order
    std::vector<networking::NamespaceNetwork> networks;  // the same order
    netfilter::NftManager nft;
    std::vector<netfilter::NamespaceNatEntry> nat_entries;  // the same order
};

// The host netlink connection, the removal of what an earlier run left of slots no app holds now,
// each app's namespace (a failing app is logged and skipped; none at all fails with "no app
// namespace was started"), forwarding, iptables compatibility, NAT tables.
Task<HostNetworks> set_up_host_networks(const LoadedConfig& loaded, Executor blocking_pool);

// The DNS side over the started apps only, with the whole mark table written from it; its queries
// in flight take `budget.dns_queries`, its writes of learned addresses run on `blocking_pool`.
Task<dns::DnsService> start_dns_side(const LoadedConfig& loaded, const HostNetworks& host,
                                     const DescriptorBudget& budget, Executor blocking_pool);

using AppHandleMap = api::ProcessMap;

// The long-running tasks and what reaches them.
struct DaemonTasks {
    ShutdownSender shutdown;
    JoinHandle dns;
    std::vector<JoinHandle> supervisors;  // spawn order
    JoinHandle api;
    AppHandleMap handles;
    ShutdownReceiver main_wait;  // subscribed last
};

// Creates the shutdown channel and spawns the DNS server, one supervisor per started app and the
// API server (with `budget.api_connections` open at most), each right after its own receiver was
// subscribed.
DaemonTasks spawn_daemon_tasks(const Executor& executor, const Executor& blocking_pool, const LoadedConfig& loaded,
                               const HostNetworks& host, const dns::DnsService& dns, const DescriptorBudget& budget);

}  // namespace tarnwick::daemon
