#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "async/task_types.hpp"

// Runners for the outside tools that change the packet filter (nft, iptables). Tools are found on
// the search path, run without a shell, and awaited without blocking a worker. Records have the
// target tarnwick_core::networking. Arguments passed by reference must outlive the co_await.
//
// Every run has a time limit. A tool still running when it passes is killed with its process group
// (the tool and whatever it started), reaped, and the run fails with "{what} did not finish within
// {limit} and was killed". A run whose caller stops waiting (a cancellation) kills its tool too.
// A killed nft may already have handed its transaction to the kernel, which applies it whole or not
// at all: after such a failure the table holds either its old content or the new one.
namespace tarnwick::netfilter {

using ToolTimeLimit = std::chrono::steady_clock::duration;

// Far above the longest healthy run: a mark table of 4 x 100,000 elements rewritten took 4.3-5.7 s
// on 8 cores, and each run first reads every interval set of the ruleset (seconds at 100,000
// elements), more so on a loaded machine. What runs past it has hung, on a lock or a stopped
// process, and would hold the DNS side's writer lock and a stop for ever.
inline constexpr std::chrono::seconds kToolTimeLimit{30};

// Runs `program` with `args`: standard input the daemon's own, standard output read and thrown
// away, standard error kept for the error. Fails with "cannot execute {program}" over the system's
// error, "command failed: {program} {args}\n{trimmed standard error}" for an unsuccessful end, or
// "command did not finish within {limit} and was killed: {program} {args}".
Task<void> run_command(const std::string& program, const std::vector<std::string>& args,
                       ToolTimeLimit limit = kToolTimeLimit);
Task<void> run_command_owned(std::string program, std::vector<std::string> args, ToolTimeLimit limit = kToolTimeLimit);

// Feeds `script` to "nft -f -" (one transaction). Fails with "cannot spawn nft", "cannot write
// nft script" or "cannot wait nft process" over the system's error, "nft script failed: {standard
// error}", or "nft did not finish within {limit} and was killed".
Task<void> run_nft_script(const std::string& script, ToolTimeLimit limit = kToolTimeLimit);

// run_command("nft", args), for steps whose failure is expected; a failure is logged at debug.
Task<void> run_nft_allow_fail(const std::vector<std::string>& args, ToolTimeLimit limit = kToolTimeLimit);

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
