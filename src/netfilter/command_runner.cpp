#include "netfilter/command_runner.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "async/async_error.hpp"
#include "async/subprocess.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"

namespace tarnwick::netfilter {
namespace {

constexpr auto kTarget = log::target::networking;

std::string join_words(const std::vector<std::string>& words) { return fmt::format("{}", fmt::join(words, " ")); }

// Built outside the coroutines: g++ 12 miscompiles braced lists and aggregate temporaries in them
// (an aggregate temporary in a full-expression with co_await is destroyed twice).
SpawnOptions quiet_options(const std::string& program, std::vector<std::string> args) {
    return SpawnOptions{.program = program,
                        .args = std::move(args),
                        .stdin_mode = StdinMode::Inherit,
                        .stdout_mode = OutputMode::Null,
                        .stderr_mode = OutputMode::Null};
}

SpawnOptions command_options(const std::string& program, const std::vector<std::string>& args) {
    return SpawnOptions{.program = program,
                        .args = args,
                        .stdin_mode = StdinMode::Inherit,
                        .stdout_mode = OutputMode::Discard,
                        .stderr_mode = OutputMode::Pipe};
}

// Runs the tool with both output streams on the null device and returns its wait status.
Task<int> run_for_status(const std::string& program, std::vector<std::string> args) {
    const Executor executor = co_await boost::asio::this_coro::executor;
    const SpawnOptions options = quiet_options(program, std::move(args));
    auto child = spawn_child(executor, options);
    co_return co_await child.wait();
}

SpawnOptions nft_script_options() {
    return SpawnOptions{.program = "nft",
                        .args = {"-f", "-"},
                        .stdin_mode = StdinMode::Pipe,
                        .stdout_mode = OutputMode::Null,
                        .stderr_mode = OutputMode::Pipe};
}

std::vector<std::string> version_args() { return {"--version"}; }

Task<void> write_script(UniqueFd input, const std::string& script) {
    co_await with_context("cannot write nft script", write_all_and_close(std::move(input), script));
}

Task<std::string> collect_errors(UniqueFd errors) {
    co_return co_await with_context("cannot wait nft process", read_to_end(std::move(errors)));
}

}  // namespace

Task<void> run_command(const std::string& program, const std::vector<std::string>& args) {
    TW_TRACE(kTarget, "running command: {} {}", program, join_words(args));
    const Executor executor = co_await boost::asio::this_coro::executor;
    ChildOutput output;
    try {
        const SpawnOptions options = command_options(program, args);
        auto child = spawn_child(executor, options);
        output = co_await child.wait_with_output();
    } catch (...) {
        rethrow_with_context(std::current_exception(), fmt::format("cannot execute {}", program));
    }
    if (!exit_success(output.status)) {
        throw Error(fmt::format("command failed: {} {}\n{}", program, join_words(args),
                                text::trim(text::from_utf8_lossy(output.err))));
    }
}

Task<void> run_command_owned(std::string program, std::vector<std::string> args) {
    co_await run_command(program, args);
}

Task<void> run_nft_script(const std::string& script) {
    using namespace boost::asio::experimental::awaitable_operators;
    TW_TRACE(kTarget, "applying nft script:\n{}", script);
    const Executor executor = co_await boost::asio::this_coro::executor;
    const SpawnOptions options = nft_script_options();
    std::optional<ChildProcess> child;
    try {
        child.emplace(spawn_child(executor, options));
    } catch (...) {
        rethrow_with_context(std::current_exception(), "cannot spawn nft");
    }
    UniqueFd input = child->take_stdin();
    if (!input) {
        throw Error("cannot open nft stdin");
    }
    // Standard error is read while the script is written, so a tool that reports much before it
    // has read everything cannot stall both sides. A failed write leaves the child to the
    // background reaper: it is neither waited for nor killed here.
    UniqueFd error_pipe = child->take_stderr();
    std::string errors;
    try {
        errors = co_await (write_script(std::move(input), script) && collect_errors(std::move(error_pipe)));
    } catch (const boost::asio::multiple_exceptions& both) {
        // The failed side came first; the other only ended because it was cancelled.
        std::rethrow_exception(both.first_exception());
    }
    const int status = co_await with_context("cannot wait nft process", child->wait());
    if (!exit_success(status)) {
        throw Error(fmt::format("nft script failed: {}", text::from_utf8_lossy(errors)));
    }
}

Task<void> run_nft_allow_fail(const std::vector<std::string>& args) {
    try {
        co_await run_command("nft", args);
    } catch (...) {
        if (is_cancellation(std::current_exception())) {
            throw;
        }
        TW_DEBUG(kTarget, "nft command ignored during cleanup: {}", to_error(std::current_exception()).inline_text());
    }
}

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
    std::vector<std::string> args{"-t", table, "-C", chain};
    args.insert(args.end(), rule.begin(), rule.end());
    const int status = co_await with_context(fmt::format("cannot execute iptables -C for {}.{}", table, chain),
                                             run_for_status("iptables", std::move(args)));
    co_return exit_success(status);
}

Task<void> ensure_iptables_rule(std::string table, std::string chain, std::vector<std::string> rule) {
    if (co_await iptables_rule_exists(table, chain, rule)) {
        co_return;
    }
    std::vector<std::string> args{"-t", table, "-I", chain, "1"};
    args.insert(args.end(), rule.begin(), rule.end());
    co_await with_context(fmt::format("cannot insert iptables rule in {}.{}", table, chain),
                          run_command_owned("iptables", std::move(args)));
}

Task<void> remove_iptables_rule_if_present(std::string table, std::string chain, std::vector<std::string> rule) {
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
