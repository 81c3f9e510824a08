/*
 * Exercises the helpers that start firewall tools as child processes: plain commands, nft scripts
 * fed on standard input, cleanup runs whose failures are only logged, a presence probe, and the
 * iptables check, insert and delete helpers. FakeTools is built first and sets PATH so that nft
 * and iptables resolve to programs that record each call's arguments, standard streams and input.
 * Its per-call settings, such as exit code, standard error or a killing signal, are keyed by a
 * 1-based call number counted across the whole test. Each helper returns a Task, which the test
 * drives on a two-thread Runtime either with block_on or through failure_of; failure_of yields the
 * error chain as words, or nullopt on success.
 */
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <thread>

#include "async/process_signals.hpp"
#include "common/error.hpp"
#include "netfilter/command_runner.hpp"
#include "support/log_capture.hpp"
#include "unit/netfilter/fake_tools.hpp"

namespace tarnwick::netfilter {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::LogRecord;
using Words = std::vector<std::string>;

// Log target of every record these helpers write in the tests below.
constexpr auto kNetworking = "tarnwick_core::networking";

// Names what the test process's own descriptor refers to, read from its /proc/self/fd link, or
// returns empty when the link cannot be read. It is used to show that a child inherited that
// descriptor.
std::string own_stream(int fd) {
    std::error_code ec;
    auto link = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    return ec ? std::string() : link.string();
}

// A pipe's fd link in /proc starts with "pipe:"; rfind at position 0 tests for that prefix only.
bool is_pipe(const std::string& link) { return link.rfind("pipe:", 0) == 0; }

class CommandRunnerTest : public ::testing::Test {
protected:
    // With SIGPIPE ignored, a write to a pipe whose reader has gone fails with EPIPE instead of
    // ending the test process, which the unread-script cases rely on.
    static void SetUpTestSuite() { ignore_sigpipe(); }

    std::optional<Words> failure_of(Task<void> task) { return testing::failure_of(runtime, std::move(task)); }

    testing::FakeTools tools;  // first: the runtime's threads start with PATH already set
    // Set to Info, so any record at Info or above from a runner shows up, and the first test can
    // require that there are none.
    LogCapture capture{log::Level::Info};
    Runtime runtime{2};
};

// Each word, including spaces, empty strings and shell syntax, reaches the tool as one argument
// after the program name. Standard input is inherited, while output and error go to pipes.
TEST_F(CommandRunnerTest, RunCommandPassesWordsVerbatimWithoutShell) {
    const Words args{"add", "rule", "a b", "", "$(touch x)", ";", "*", "\"quoted\""};
    EXPECT_EQ(failure_of(run_command("nft", args)), std::nullopt);
    EXPECT_EQ(failure_of(run_command_owned("iptables", {"-S"})), std::nullopt);
    ASSERT_EQ(tools.calls(), 2);
    Words expected{"nft"};
    expected.insert(expected.end(), args.begin(), args.end());
    EXPECT_EQ(tools.args(1), expected);
    EXPECT_EQ(tools.args(2), (Words{"iptables", "-S"}));
    const auto streams = tools.streams(1);
    ASSERT_EQ(streams.size(), 3u);
    EXPECT_EQ(streams[0], own_stream(0));  // the daemon's own standard input
    EXPECT_TRUE(is_pipe(streams[1])) << streams[1];
    EXPECT_TRUE(is_pipe(streams[2])) << streams[2];
    EXPECT_TRUE(capture.records().empty());
}

// The message is "command failed: " plus the command line joined by spaces, a newline, then
// standard error with whitespace trimmed from both ends only, so "  second line" keeps its indent.
// Empty error output leaves the newline. A killing signal fails the run whatever exit code is set,
// and invalid UTF-8 becomes the replacement character.
TEST_F(CommandRunnerTest, RunCommandTurnsAnUnsuccessfulEndIntoItsMessage) {
    struct Case {
        const char* what;
        int exit_code;
        std::string signal;
        std::string error_output;
        std::string message;
    };
    const Case cases[] = {
        {"trimmed standard error", 1, "", "  \tError: no such table\n  second line \n\n",
         "command failed: nft list table inet x\nError: no such table\n  second line"},
        {"empty standard error", 2, "", "", "command failed: nft list table inet x\n"},
        {"ended by a signal", 0, "KILL", "partial", "command failed: nft list table inet x\npartial"},
        {"invalid UTF-8 replaced", 1, "", "bad \xFF byte",
         "command failed: nft list table inet x\nbad \xEF\xBF\xBD byte"},
    };
    // Counts runs so that each row configures the call it is about to make.
    int call = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ++call;
        tools.exit_code(call, c.exit_code);
        tools.standard_error(call, c.error_output);
        if (!c.signal.empty()) {
            tools.killed_by(call, c.signal);
        }
        EXPECT_EQ(failure_of(run_command("nft", Words{"list", "table", "inet", "x"})), Words{c.message});
    }
}

// A program that cannot start yields a two-part chain, the command name followed by the OS error,
// from both variants.
TEST_F(CommandRunnerTest, RunCommandThatCannotStart) {
    EXPECT_EQ(failure_of(run_command("tarnwick-missing", Words{"-x"})),
              (Words{"cannot execute tarnwick-missing", "No such file or directory (os error 2)"}));
    EXPECT_EQ(failure_of(run_command_owned("tarnwick-missing", {})),
              (Words{"cannot execute tarnwick-missing", "No such file or directory (os error 2)"}));
}

TEST_F(CommandRunnerTest, RunCommandDrainsLargeStandardOutput) {
    tools.standard_output(std::string(1 << 20, 'o'));  // far more than a pipe holds
    // Success shows that standard output is read while the child runs; otherwise a child writing
    // into a full pipe that nobody reads would block.
    EXPECT_EQ(failure_of(run_command("nft", Words{"list", "ruleset"})), std::nullopt);
}

// At Trace each run logs "running command: " with its words joined by spaces, which leaves a
// trailing space when there are no words, and a script is logged whole. At Debug nothing is
// written.
TEST_F(CommandRunnerTest, TraceRecordsOnlyWhenTraceIsOn) {
    {
        LogCapture trace(log::Level::Trace);
        runtime.block_on(run_command("nft", Words{"list", "tables"}));
        runtime.block_on(run_nft_script("flush ruleset\nadd table inet t\n"));
        runtime.block_on(run_command("nft", Words{}));
        EXPECT_EQ(trace.records(),
                  (std::vector<LogRecord>{
                      {log::Level::Trace, kNetworking, "running command: nft list tables"},
                      {log::Level::Trace, kNetworking, "applying nft script:\nflush ruleset\nadd table inet t\n"},
                      {log::Level::Trace, kNetworking, "running command: nft "},
                  }));
    }
    LogCapture debug(log::Level::Debug);
    runtime.block_on(run_command("nft", Words{"list", "tables"}));
    runtime.block_on(run_nft_script("x"));
    EXPECT_TRUE(debug.records().empty());
    // Three runs in the Trace block and two after it.
    EXPECT_EQ(tools.calls(), 5);  // the commands ran all the same
}

// The script goes to "nft -f -" through a pipe on standard input, with its output sent to
// /dev/null and its error to a pipe.
TEST_F(CommandRunnerTest, RunNftScriptFeedsTheScriptOnStandardInput) {
    const std::string script = "table inet tarnwick {\n  set dst4_1 { type ipv4_addr; flags interval; }\n}\n";
    EXPECT_EQ(failure_of(run_nft_script(script)), std::nullopt);
    EXPECT_EQ(failure_of(run_nft_script("")), std::nullopt);  // nothing written, pipe still closed
    EXPECT_EQ(tools.args(1), (Words{"nft", "-f", "-"}));
    EXPECT_EQ(tools.input(1), script);
    EXPECT_EQ(tools.input(2), "");
    const auto streams = tools.streams(1);
    ASSERT_EQ(streams.size(), 3u);
    EXPECT_TRUE(is_pipe(streams[0])) << streams[0];
    EXPECT_EQ(streams[1], "/dev/null");
    EXPECT_TRUE(is_pipe(streams[2])) << streams[2];
}

TEST_F(CommandRunnerTest, RunNftScriptFailures) {
    // Unlike run_command, the script failure keeps nft's standard error untrimmed after "nft
    // script failed: ", and is only that prefix when there is no error output.
    tools.exit_code(1, 1);
    tools.standard_error(1, "/dev/stdin:1:1-3: Error: syntax error\nfoo\n^^^\n");
    EXPECT_EQ(failure_of(run_nft_script("foo\n")),
              Words{"nft script failed: /dev/stdin:1:1-3: Error: syntax error\nfoo\n^^^\n"});  // not trimmed

    tools.exit_code(2, 1);
    EXPECT_EQ(failure_of(run_nft_script("foo\n")), Words{"nft script failed: "});

    // A tool that exits before reading: the write fails with EPIPE and the daemon lives on.
    tools.leave_script_unread();
    EXPECT_EQ(failure_of(run_nft_script(std::string(4 << 20, '#'))),
              (Words{"cannot write nft script", "Broken pipe (os error 32)"}));

    // A missing nft reads "cannot spawn nft" here, against "cannot execute" from run_command.
    tools.remove("nft");
    EXPECT_EQ(failure_of(run_nft_script("x")), (Words{"cannot spawn nft", "No such file or directory (os error 2)"}));
}

// Each failure is logged once at Debug as "nft command ignored during cleanup: " followed by the
// chain joined by ": ", and the call returns normally. A successful run writes nothing.
TEST_F(CommandRunnerTest, RunNftAllowFailLogsAtDebugAndGoesOn) {
    LogCapture debug(log::Level::Debug);
    tools.exit_code(1, 1);
    tools.standard_error(1, "Error: No such file or directory\ndelete table inet tw\n^^^^^^\n");
    runtime.block_on(run_nft_allow_fail(Words{"delete", "table", "inet", "tw"}));
    runtime.block_on(run_nft_allow_fail(Words{"list", "tables"}));  // succeeds: no record
    tools.remove("nft");
    runtime.block_on(run_nft_allow_fail(Words{"delete", "table", "ip", "tw_nat"}));
    const std::string first =
        "nft command ignored during cleanup: command failed: nft delete table inet tw\n"
        "Error: No such file or directory\ndelete table inet tw\n^^^^^^";
    EXPECT_EQ(debug.records(),
              (std::vector<LogRecord>{
                  {log::Level::Debug, kNetworking, first},
                  {log::Level::Debug, kNetworking,
                   "nft command ignored during cleanup: cannot execute nft: No such file or directory (os error 2)"},
              }));
    // The tool's lines stay readable as continuation lines of one record.
    EXPECT_EQ(log::format_record(log::Level::Debug, first, false),
              "[D] nft command ignored during cleanup: command failed: nft delete table inet tw\n"
              " | Error: No such file or directory\n | delete table inet tw\n | ^^^^^^\n");
}

// The probe runs the program with --version, with standard input inherited and both outputs sent
// to /dev/null, and is true only for a zero exit. A failing exit or a program that cannot start
// gives false, with no record even at Trace.
TEST_F(CommandRunnerTest, CommandExistsRunsVersionQuietly) {
    LogCapture debug(log::Level::Trace);
    // The second call, to iptables, exits 1.
    tools.exit_code(2, 1);
    EXPECT_TRUE(runtime.block_on(command_exists("nft")));
    EXPECT_FALSE(runtime.block_on(command_exists("iptables")));  // runs, but --version fails
    EXPECT_FALSE(runtime.block_on(command_exists("tarnwick-missing")));
    EXPECT_EQ(tools.args(1), (Words{"nft", "--version"}));
    EXPECT_EQ(tools.streams(1), (Words{own_stream(0), "/dev/null", "/dev/null"}));
    EXPECT_TRUE(debug.records().empty());
}

// The check runs "iptables -t table -C chain" followed by the rule. Exit 0 means present, and
// exits 1 and 2 both mean absent. A program that cannot start throws, naming table.chain in the
// message.
TEST_F(CommandRunnerTest, IptablesRuleExistsReadsTheCheckStatus) {
    const Words rule{"-s", "10.200.3.0/24", "-j", "MASQUERADE"};
    // Calls 2 and 3 exit 1 and 2, while call 1 keeps the default success.
    tools.exit_code(2, 1);
    tools.exit_code(3, 2);
    EXPECT_TRUE(runtime.block_on(iptables_rule_exists("nat", "POSTROUTING", rule)));
    EXPECT_FALSE(runtime.block_on(iptables_rule_exists("nat", "POSTROUTING", rule)));
    EXPECT_FALSE(runtime.block_on(iptables_rule_exists("nat", "POSTROUTING", rule)));
    EXPECT_EQ(tools.args(1),
              (Words{"iptables", "-t", "nat", "-C", "POSTROUTING", "-s", "10.200.3.0/24", "-j", "MASQUERADE"}));
    EXPECT_EQ(tools.streams(1), (Words{own_stream(0), "/dev/null", "/dev/null"}));
    tools.remove("iptables");
    try {
        runtime.block_on(iptables_rule_exists("nat", "POSTROUTING", rule));
        FAIL() << "no error";
    } catch (const Error& error) {
        EXPECT_EQ(error.chain(),
                  (Words{"cannot execute iptables -C for nat.POSTROUTING", "No such file or directory (os error 2)"}));
    }
}

// Only a failed check leads to "-I chain 1", which inserts at the top. An insertion failure is
// wrapped under "cannot insert iptables rule in filter.FORWARD".
TEST_F(CommandRunnerTest, EnsureIptablesRuleInsertsOnlyWhenMissing) {
    const Words rule{"-i", "twh3", "-j", "ACCEPT"};
    // Present: exactly one run, the check.
    EXPECT_EQ(failure_of(ensure_iptables_rule("filter", "FORWARD", rule)), std::nullopt);
    EXPECT_EQ(tools.calls(), 1);
    // Missing: the check, then an insertion at the top.
    tools.exit_code(2, 1);
    EXPECT_EQ(failure_of(ensure_iptables_rule("filter", "FORWARD", rule)), std::nullopt);
    EXPECT_EQ(tools.calls(), 3);
    EXPECT_EQ(tools.args(3), (Words{"iptables", "-t", "filter", "-I", "FORWARD", "1", "-i", "twh3", "-j", "ACCEPT"}));
    // Missing and the insertion fails.
    tools.exit_code(4, 1);
    tools.exit_code(5, 4);
    tools.standard_error(5, "iptables: Bad rule (does a matching rule exist in that chain?).\n");
    EXPECT_EQ(failure_of(ensure_iptables_rule("filter", "FORWARD", rule)),
              (Words{"cannot insert iptables rule in filter.FORWARD",
                     "command failed: iptables -t filter -I FORWARD 1 -i twh3 -j ACCEPT\n"
                     "iptables: Bad rule (does a matching rule exist in that chain?)."}));
    // The check cannot run: its error unchanged.
    tools.remove("iptables");
    EXPECT_EQ(failure_of(ensure_iptables_rule("filter", "FORWARD", rule)),
              (Words{"cannot execute iptables -C for filter.FORWARD", "No such file or directory (os error 2)"}));
}

// Deletion uses -D with the rule and no position, and runs only after a successful check. A failed
// deletion, or a check that cannot run, is logged at Debug and the call still returns.
TEST_F(CommandRunnerTest, RemoveIptablesRuleIfPresentNeverFails) {
    LogCapture debug(log::Level::Debug);
    const Words rule{"-o", "twh3", "-j", "ACCEPT"};
    // Missing: only the check.
    tools.exit_code(1, 1);
    runtime.block_on(remove_iptables_rule_if_present("filter", "FORWARD", rule));
    EXPECT_EQ(tools.calls(), 1);
    // Present: the check, then a deletion without a position.
    runtime.block_on(remove_iptables_rule_if_present("filter", "FORWARD", rule));
    EXPECT_EQ(tools.calls(), 3);
    EXPECT_EQ(tools.args(3), (Words{"iptables", "-t", "filter", "-D", "FORWARD", "-o", "twh3", "-j", "ACCEPT"}));
    EXPECT_TRUE(debug.records().empty());
    // Present, and the deletion fails.
    tools.exit_code(5, 1);
    tools.standard_error(5, "iptables: No chain/target/match by that name.\n");
    runtime.block_on(remove_iptables_rule_if_present("filter", "FORWARD", rule));
    // iptables absent.
    tools.remove("iptables");
    runtime.block_on(remove_iptables_rule_if_present("nat", "POSTROUTING", rule));
    EXPECT_EQ(debug.records(),
              (std::vector<LogRecord>{
                  {log::Level::Debug, kNetworking,
                   "cannot remove iptables rule from filter.FORWARD: command failed: iptables -t filter -D FORWARD "
                   "-o twh3 -j ACCEPT\niptables: No chain/target/match by that name."},
                  {log::Level::Debug, kNetworking,
                   "cannot check iptables rule before cleanup in nat.POSTROUTING: cannot execute iptables -C for "
                   "nat.POSTROUTING: No such file or directory (os error 2)"},
              }));
}

TEST_F(CommandRunnerTest, RunnersLeaveNoZombie) {
    tools.leave_script_unread();
    for (int i = 0; i < 20; ++i) {
        runtime.block_on(run_nft_allow_fail(Words{"list", "tables"}));
        failure_of(run_nft_script(std::string(1 << 20, '#')));  // the child is left to the reaper
    }
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    siginfo_t info{};
    // WNOWAIT only peeks, so this polling reaps nothing itself. ECHILD means no child of this
    // process remains, whether running or exited, so the loop ends once every child has been
    // reaped elsewhere, or after 10 seconds.
    while (!(::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) < 0 && errno == ECHILD) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) < 0 && errno == ECHILD);
}

}  // namespace
}  // namespace tarnwick::netfilter
