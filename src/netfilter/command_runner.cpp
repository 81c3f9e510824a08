/*
 * Spawns nft and iptables as child processes, each leading its own process group, and awaits them
 * under a time limit without blocking a worker. Three spawn shapes exist: quiet runs that only
 * need a wait status (checks and --version), command runs that keep standard error for the failure
 * text, and nft script runs that write the script to standard input while reading standard error.
 * Every overdue run passes through kill_overdue before its error is thrown. Every catch that
 * swallows failures rethrows cancellation first, so a stopping caller still unwinds. The iptables
 * helpers pair a -C check with -I or -D, so inserting twice adds one rule and removing an absent
 * rule does nothing.
 */
#include "netfilter/command_runner.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "async/async_error.hpp"
#include "async/subprocess.hpp"
#include "async/time_limit.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"

namespace tarnwick::netfilter {
namespace {

constexpr auto kTarget = log::target::networking;

// A killed tool ends at once unless the kernel holds it; past this it is left to the reaper.
constexpr auto kReapLimit = std::chrono::seconds(5);

// Joins with single spaces and does not quote; an argument that contains spaces cannot be told
// apart in the text.
std::string join_words(const std::vector<std::string>& words) { return fmt::format("{}", fmt::join(words, " ")); }

// Whole seconds print in seconds, anything else in truncated milliseconds: 30 s gives "30 s", 1500
// ms gives "1500 ms", and 1500 µs gives "1 ms".
std::string limit_text(ToolTimeLimit limit) {
    if (limit % std::chrono::seconds(1) == ToolTimeLimit::zero()) {
        return fmt::format("{} s", std::chrono::duration_cast<std::chrono::seconds>(limit).count());
    }
    return fmt::format("{} ms", std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
}

// Past its limit: the tool's group is killed and the tool reaped before the run reports it.
Task<void> kill_overdue(ChildProcess& child) {
    try {
        // The whole group is killed so that the tool's own children go too; the wait after it only
        // reaps, bounded by kReapLimit.
        child.kill_group();
        co_await child.wait_for(kReapLimit);
    } catch (...) {
        // Only cancellation escapes, so the caller's "did not finish" error is the one that gets
        // thrown.
        if (is_cancellation(std::current_exception())) {
            throw;
        }
        // Dropping the handle kills and reaps it all the same.
    }
}

// Built outside the coroutines: g++ 12 miscompiles braced lists and aggregate temporaries in them
// (an aggregate temporary in a full-expression with co_await is destroyed twice). Every tool leads
// a group of its own, so a kill reaches whatever it started, and dies with its handle: no run
// leaves a tool behind.
SpawnOptions quiet_options(const std::string& program, std::vector<std::string> args) {
    // Both outputs go to the null device because only the wait status is used, and no pipe is left
    // that could fill and stall the tool.
    return SpawnOptions{.program = program,
                        .args = std::move(args),
                        .stdin_mode = StdinMode::Inherit,
                        .stdout_mode = OutputMode::Null,
                        .stderr_mode = OutputMode::Null,
                        .own_process_group = true,
                        .kill_on_drop = true};
}

// The arguments are copied because run_command still needs them for its failure messages; standard
// error is piped to become part of the "command failed" text.
SpawnOptions command_options(const std::string& program, const std::vector<std::string>& args) {
    return SpawnOptions{.program = program,
                        .args = args,
                        .stdin_mode = StdinMode::Inherit,
                        .stdout_mode = OutputMode::Discard,
                        .stderr_mode = OutputMode::Pipe,
                        .own_process_group = true,
                        .kill_on_drop = true};
}

std::string overdue_command(const std::string& program, const std::vector<std::string>& args, ToolTimeLimit limit) {
    return fmt::format("command did not finish within {} and was killed: {} {}", limit_text(limit), program,
                       join_words(args));
}

// Runs the tool with both output streams on the null device and returns its wait status.
Task<int> run_for_status(const std::string& program, std::vector<std::string> args) {
    // The options outlive the wait, so the program and arguments can be read back for the error.
    const Executor executor = co_await boost::asio::this_coro::executor;
    const SpawnOptions options = quiet_options(program, std::move(args));
    auto child = spawn_child(executor, options);
    // within yields an empty optional when the limit passes first, in which case the tool is
    // killed before the error is thrown.
    const auto status = co_await within(kToolTimeLimit, child.wait());
    if (!status) {
        co_await kill_overdue(child);
        // args was moved into options, so the message takes the program and arguments from there.
        throw Error(overdue_command(options.program, options.args, kToolTimeLimit));
    }
    co_return *status;
}

// Standard input is piped to carry the script, standard output goes to the null device, and
// standard error is piped for the failure text.
SpawnOptions nft_script_options() {
    return SpawnOptions{.program = "nft",
                        .args = {"-f", "-"},
                        .stdin_mode = StdinMode::Pipe,
                        .stdout_mode = OutputMode::Null,
                        .stderr_mode = OutputMode::Pipe,
                        .own_process_group = true,
                        .kill_on_drop = true};
}

// Built outside the coroutine like the options above, for the reason given at quiet_options.
std::vector<std::string> version_args() { return {"--version"}; }

Task<void> write_script(UniqueFd input, const std::string& script) {
    co_await with_context("cannot write nft script", write_all_and_close(std::move(input), script));
}

Task<std::string> collect_errors(UniqueFd errors) {
    co_return co_await with_context("cannot wait nft process", read_to_end(std::move(errors)));
}

// Standard error is read while the script is written, so a tool that reports much before it has
// read everything cannot stall both sides.
Task<ChildOutput> feed_script(ChildProcess& child, UniqueFd input, const std::string& script, UniqueFd error_pipe) {
    using namespace boost::asio::experimental::awaitable_operators;
    ChildOutput output;
    try {
        // The && operator runs both sides together and needs both to succeed; the result is the
        // bytes read from standard error.
        output.err = co_await (write_script(std::move(input), script) && collect_errors(std::move(error_pipe)));
    } catch (const boost::asio::multiple_exceptions& both) {
        // The failed side came first; the other only ended because it was cancelled.
        std::rethrow_exception(both.first_exception());
    }
    // Waited only after both pipe tasks have ended, so the tool is no longer being fed or read.
    output.status = co_await with_context("cannot wait nft process", child.wait());
    co_return output;
}

}  // namespace

Task<void> run_command(const std::string& program, const std::vector<std::string>& args, ToolTimeLimit limit) {
    TW_TRACE(kTarget, "running command: {} {}", program, join_words(args));
    const Executor executor = co_await boost::asio::this_coro::executor;
    // Optionals let the child outlive the try block, so the overdue branch can still kill and reap
    // it.
    std::optional<ChildProcess> child;
    std::optional<ChildOutput> output;
    try {
        const SpawnOptions options = command_options(program, args);
        child.emplace(spawn_child(executor, options));
        // wait_with_output collects standard error; an empty result means the limit passed first.
        output = co_await within(limit, child->wait_with_output());
    } catch (...) {
        // A failure to spawn and a failure while waiting both get the "cannot execute {program}"
        // context.
        rethrow_with_context(std::current_exception(), fmt::format("cannot execute {}", program));
    }
    // An empty output is only possible after a successful spawn, so child is set here.
    if (!output) {
        co_await kill_overdue(*child);
        throw Error(overdue_command(program, args, limit));
    }
    if (!exit_success(output->status)) {
        // Standard error is decoded lossily, so invalid UTF-8 cannot break the message, and
        // trimmed of surrounding whitespace.
        throw Error(fmt::format("command failed: {} {}\n{}", program, join_words(args),
                                text::trim(text::from_utf8_lossy(output->err))));
    }
}

// Takes its arguments by value so the coroutine frame owns them across the await; callers can hand
// over vectors built in their own frames.
Task<void> run_command_owned(std::string program, std::vector<std::string> args, ToolTimeLimit limit) {
    co_await run_command(program, args, limit);
}

Task<void> run_nft_script(const std::string& script, ToolTimeLimit limit) {
    TW_TRACE(kTarget, "applying nft script:\n{}", script);
    const Executor executor = co_await boost::asio::this_coro::executor;
    const SpawnOptions options = nft_script_options();
    std::optional<ChildProcess> child;
    try {
        child.emplace(spawn_child(executor, options));
    } catch (...) {
        rethrow_with_context(std::current_exception(), "cannot spawn nft");
    }
    // Both pipe ends are taken out of the handle so that feed_script owns them and can close them.
    UniqueFd input = child->take_stdin();
    if (!input) {
        throw Error("cannot open nft stdin");
    }
    UniqueFd error_pipe = child->take_stderr();
    // A failed write ends the run at once; dropping the handle kills the tool, unwaited.
    const auto output = co_await within(limit, feed_script(*child, std::move(input), script, std::move(error_pipe)));
    // The same overdue path as run_command, but the message names no command, since the content is
    // a script.
    if (!output) {
        co_await kill_overdue(*child);
        throw Error(fmt::format("nft did not finish within {} and was killed", limit_text(limit)));
    }
    if (!exit_success(output->status)) {
        // Standard error is decoded here but not trimmed.
        throw Error(fmt::format("nft script failed: {}", text::from_utf8_lossy(output->err)));
    }
}

// Cancellation still propagates; every other failure, including a timeout or a nonzero exit,
// becomes one debug record.
Task<void> run_nft_allow_fail(const std::vector<std::string>& args, ToolTimeLimit limit) {
    try {
        co_await run_command("nft", args, limit);
    } catch (...) {
        if (is_cancellation(std::current_exception())) {
            throw;
        }
        TW_DEBUG(kTarget, "nft command ignored during cleanup: {}", to_error(std::current_exception()).inline_text());
    }
}

// A failure to spawn, a timeout and a nonzero exit all give false.
Task<bool> command_exists(const std::string& program) {
    try {
        co_return exit_success(co_await run_for_status(program, version_args()));
    } catch (...) {
        if (is_cancellation(std::current_exception())) {
            throw;
        }
    }
    co_return false;
}

Task<bool> iptables_rule_exists(const std::string& table, const std::string& chain,
                                const std::vector<std::string>& rule) {
    // A nonzero status reads as "not present"; iptables' other errors that end nonzero therefore
    // also count as absent.
    std::vector<std::string> args{"-t", table, "-C", chain};
    args.insert(args.end(), rule.begin(), rule.end());
    // The context covers only failures to spawn or finish in time, not a failed check.
    const int status = co_await with_context(fmt::format("cannot execute iptables -C for {}.{}", table, chain),
                                             run_for_status("iptables", std::move(args)));
    co_return exit_success(status);
}

// By-value parameters keep table, chain and rule alive in this frame across both awaits.
Task<void> ensure_iptables_rule(std::string table, std::string chain, std::vector<std::string> rule) {
    if (co_await iptables_rule_exists(table, chain, rule)) {
        co_return;
    }
    // A rule absent from the chain goes in at position 1, ahead of every existing rule.
    std::vector<std::string> args{"-t", table, "-I", chain, "1"};
    args.insert(args.end(), rule.begin(), rule.end());
    co_await with_context(fmt::format("cannot insert iptables rule in {}.{}", table, chain),
                          run_command_owned("iptables", std::move(args)));
}

Task<void> remove_iptables_rule_if_present(std::string table, std::string chain, std::vector<std::string> rule) {
    // A failed check is logged and ends the removal, as if there were nothing to delete.
    bool present = false;
    try {
        present = co_await iptables_rule_exists(table, chain, rule);
    } catch (...) {
        if (is_cancellation(std::current_exception())) {
            throw;
        }
        TW_DEBUG(kTarget, "cannot check iptables rule before cleanup in {}.{}: {}", table, chain,
                 to_error(std::current_exception()).inline_text());
        co_return;
    }
    if (!present) {
        co_return;
    }
    std::vector<std::string> args{"-t", table, "-D", chain};
    args.insert(args.end(), rule.begin(), rule.end());
    // args is moved into run_command_owned, whose frame then owns it for the duration of the run.
    try {
        co_await run_command_owned("iptables", std::move(args));
    } catch (...) {
        if (is_cancellation(std::current_exception())) {
            throw;
        }
        TW_DEBUG(kTarget, "cannot remove iptables rule from {}.{}: {}", table, chain,
                 to_error(std::current_exception()).inline_text());
    }
}

}  // namespace tarnwick::netfilter
