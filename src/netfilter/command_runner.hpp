#pragma once

#include <string>
#include <vector>

#include "async/task_types.hpp"

// Runners for the outside tools that change the packet filter (nft, iptables). Tools are found on
// the search path, run without a shell and without a time limit, and awaited without blocking a
// worker. Records have the target tarnwick_core::networking. Arguments passed by reference must
// outlive the co_await.
namespace tarnwick::netfilter {

// Runs `program` with `args`: standard input the daemon's own, standard output read and thrown
// away, standard error kept for the error. Fails with "cannot execute {program}" over the system's
// error, or "command failed: {program} {args}\n{trimmed standard error}" for an unsuccessful end.
Task<void> run_command(const std::string& program, const std::vector<std::string>& args);
Task<void> run_command_owned(std::string program, std::vector<std::string> args);

// Feeds `script` to "nft -f -" (one transaction). Fails with "cannot spawn nft", "cannot write
// nft script" or "cannot wait nft process" over the system's error, or "nft script failed: {standard
// error}".
Task<void> run_nft_script(const std::string& script);

// run_command("nft", args), for steps whose failure is expected; a failure is logged at debug.
Task<void> run_nft_allow_fail(const std::vector<std::string>& args);

// Whether "{program} --version" runs and ends successfully. Never fails.
Task<bool> command_exists(const std::string& program);

// Whether "iptables -t {table} -C {chain} {rule...}" succeeds. Fails with
// "cannot execute iptables -C for {table}.{chain}" only when iptables cannot be run.
Task<bool> iptables_rule_exists(const std::string& table, const std::string& chain,
                                const std::vector<std::string>& rule);

// Inserts the rule as the chain's first rule unless the check finds it there already.
Task<void> ensure_iptables_rule(std::string table, std::string chain, std::vector<std::string> rule);

// Deletes the rule when the check finds it; failures are logged at debug. Never fails.
Task<void> remove_iptables_rule_if_present(std::string table, std::string chain, std::vector<std::string> rule);

}  // namespace tarnwick::netfilter
