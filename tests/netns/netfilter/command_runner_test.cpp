// The runners against the real nft and iptables, inside the test's own network namespace; and
// against an nft that never ends.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <thread>

#include "async/process_signals.hpp"
#include "async/runtime.hpp"
#include "async/task.hpp"
#include "common/error.hpp"
#include "netfilter/command_runner.hpp"
#include "netfilter/nft_manager.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace tarnwick::netfilter {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::LogCapture;
using testing::LogRecord;
using Words = std::vector<std::string>;

// A fixed search path for the real tools. It is set for the suite and restored after each held-nft
// test.
constexpr const char* kSystemPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

class RealToolsTest : public ::testing::Test {
protected:
    // Ignoring SIGPIPE keeps the test process alive if a tool exits before its input is fully
    // written. The fixed PATH lets the runners find nft and iptables by name.
    static void SetUpTestSuite() {
        ignore_sigpipe();
        ::setenv("PATH", kSystemPath, 1);
    }

    // Runs the task to completion. Returns an empty string on success and the inline text of an
    // Error otherwise. Any other exception is not caught and fails the test.
    std::string failure_of(Task<void> task) {
        try {
            runtime.block_on(std::move(task));
            return {};
        } catch (const Error& error) {
            return error.inline_text();
        }
    }
    // Reads state back through nft by its full path, independent of the runners and of PATH.
    static std::string nft_list(const Words& what) {
        Words argv{"nft", "list"};
        argv.insert(argv.end(), what.begin(), what.end());
        return testing::run_program("/usr/sbin/nft", argv).out;
    }
    static std::string forward_rules() {
        return testing::run_program("/usr/sbin/iptables", {"iptables", "-t", "filter", "-S", "FORWARD"}).out;
    }

    Runtime runtime{2};
};

// A script is applied as one transaction: the bad second line leaves not even the table from the
// first line.
TEST_F(RealToolsTest, NftScriptIsOneTransaction) {
    const std::string good =
        "add table inet tw_runner\n"
        "add set inet tw_runner dst4_1 { type ipv4_addr; flags interval; }\n"
        "add element inet tw_runner dst4_1 { 10.0.0.0/8 }\n";
    EXPECT_EQ(failure_of(run_nft_script(good)), "");
    EXPECT_NE(nft_list({"set", "inet", "tw_runner", "dst4_1"}).find("10.0.0.0/8"), std::string::npos);
    // An empty script is accepted and changes nothing.
    EXPECT_EQ(failure_of(run_nft_script("")), "");

    const std::string message = failure_of(run_nft_script("add table inet tw_half\nadd bogus\n"));
    EXPECT_EQ(message,
              "nft script failed: /dev/stdin:2:10-10: Error: syntax error, unexpected newline, expecting string\n"
              "add bogus\n         ^\n");
    EXPECT_EQ(nft_list({"tables"}).find("tw_half"), std::string::npos);  // nothing of the script took effect
    // The suite's other tests share this namespace when run in one process.
    EXPECT_EQ(failure_of(run_nft_script("delete table inet tw_runner\n")), "");
}

// A failed command's error names the command line, then gives the tool's standard error with the
// trailing newline trimmed, so the message ends at the carets.
TEST_F(RealToolsTest, CommandFailureCarriesTrimmedStandardError) {
    EXPECT_EQ(failure_of(run_command("nft", Words{"list", "tables"})), "");
    EXPECT_EQ(failure_of(run_command("nft", Words{"delete", "table", "inet", "tw_missing"})),
              "command failed: nft delete table inet tw_missing\n"
              "Error: Could not process rule: No such file or directory\n"
              "delete table inet tw_missing\n                  ^^^^^^^^^^");

    LogCapture debug(log::Level::Debug);
    // The allow-fail runner does not throw. Its failure turns into a single debug record.
    runtime.block_on(run_nft_allow_fail(Words{"delete", "table", "ip", "tw_missing"}));
    const auto records = debug.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::Debug);
    // rfind from position 0 is a prefix check, which leaves the rest of the message open.
    EXPECT_EQ(records[0].message.rfind("nft command ignored during cleanup: command failed: nft delete table ip "
                                       "tw_missing\nError: Could not process rule: No such file or directory",
                                       0),
              0u)
        << records[0].message;
}

// command_exists looks each name up on the search path set for the suite.
TEST_F(RealToolsTest, ToolsAreFoundOnTheSearchPath) {
    EXPECT_TRUE(runtime.block_on(command_exists("nft")));
    EXPECT_TRUE(runtime.block_on(command_exists("iptables")));
    EXPECT_FALSE(runtime.block_on(command_exists("tarnwick-no-such-tool")));
}

// ensure inserts only when the rule is absent, so a second call adds no duplicate. Removing an
// absent rule is silent and leaves not even a debug record.
TEST_F(RealToolsTest, IptablesRuleIsInsertedOnceAndRemoved) {
    LogCapture debug(log::Level::Debug);
    const Words rule{"-i", "twh3", "-j", "ACCEPT"};
    EXPECT_FALSE(runtime.block_on(iptables_rule_exists("filter", "FORWARD", rule)));
    EXPECT_EQ(failure_of(ensure_iptables_rule("filter", "FORWARD", rule)), "");
    EXPECT_EQ(failure_of(ensure_iptables_rule("filter", "FORWARD", rule)), "");
    EXPECT_TRUE(runtime.block_on(iptables_rule_exists("filter", "FORWARD", rule)));
    EXPECT_EQ(forward_rules(), "-P FORWARD ACCEPT\n-A FORWARD -i twh3 -j ACCEPT\n");

    // Inserted first, ahead of rules already there.
    EXPECT_EQ(failure_of(ensure_iptables_rule("filter", "FORWARD", {"-o", "twh3", "-j", "ACCEPT"})), "");
    // The -o rule now comes ahead of the -i rule that was added before it.
    EXPECT_EQ(forward_rules(), "-P FORWARD ACCEPT\n-A FORWARD -o twh3 -j ACCEPT\n-A FORWARD -i twh3 -j ACCEPT\n");

    runtime.block_on(remove_iptables_rule_if_present("filter", "FORWARD", rule));
    runtime.block_on(remove_iptables_rule_if_present("filter", "FORWARD", rule));
    runtime.block_on(remove_iptables_rule_if_present("filter", "FORWARD", {"-o", "twh3", "-j", "ACCEPT"}));
    EXPECT_EQ(forward_rules(), "-P FORWARD ACCEPT\n");
    EXPECT_TRUE(debug.records().empty());

    // A chain that does not exist: the check says absent and the insertion reports iptables' error.
    const std::string message = failure_of(ensure_iptables_rule("filter", "TW_NO_CHAIN", rule));
    EXPECT_EQ(message.rfind("cannot insert iptables rule in filter.TW_NO_CHAIN: command failed: iptables -t filter "
                            "-I TW_NO_CHAIN 1 -i twh3 -j ACCEPT\n",
                            0),
              0u)
        << message;
}

// The processes of the sandbox's PID namespace still running (not ended, not a zombie), other than
// this test, which is its first.
std::vector<std::string> live_processes() {
    std::vector<std::string> live;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        if (name == "1" || name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::string stat;
        // A process that ended after the directory was listed gives an empty line, which the npos
        // check skips.
        std::getline(std::ifstream(entry.path() / "stat"), stat);
        const auto command_end = stat.rfind(") ");
        if (command_end != std::string::npos && stat[command_end + 2] != 'Z') {
            live.push_back(stat.substr(0, command_end + 1));
        }
    }
    return live;
}

bool nothing_left_running() {
    // eventually retries, since processes that were just killed may still be listed for a while.
    return eventually([] { return live_processes().empty(); });
}

// An nft that never ends: it starts a child of its own, says so in a file, and waits for it. It
// comes first on the search path.
class HeldNftTest : public RealToolsTest {
protected:
    // The wrapper starts a sleep in the background, records its pid in the started file and waits
    // on it, so it never exits on its own. owner_all makes it executable, and the temp dir goes
    // ahead of the system path.
    void SetUp() override {
        const auto wrapper = dir_ / "nft";
        testing::write_file(wrapper, fmt::format("#!/bin/sh\n"
                                                 "sleep 1000 &\n"
                                                 "echo $! > {}/started\n"
                                                 "wait\n",
                                                 dir_.path().string()));
        std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
        ::setenv("PATH", fmt::format("{}:{}", dir_.path().string(), kSystemPath).c_str(), 1);
    }
    // Restores the suite's path so later tests run the real nft.
    void TearDown() override { ::setenv("PATH", kSystemPath, 1); }

    // True once the wrapper has started its child.
    bool started() const { return std::filesystem::exists(dir_ / "started"); }

    testing::TempDir dir_;
    // Named: a run started later takes its arguments by reference.
    const std::string nft_ = "nft";
    const std::string script_ = "add table inet tw_held\n";
    const Words deletion_{"delete", "table", "inet", "tw_held"};
};

// The plain script run, the command run and the manager's sync all meet the same limit. Each must
// fail with the limit's message, last at least the limit, and leave neither the shell nor its
// sleep running.
TEST_F(HeldNftTest, RunPastItsLimitIsKilledWithWhatItStartedAndFails) {
    constexpr auto kLimit = 300ms;
    // The sync case relies on the manager's own time limit.
    const NftManager manager{.table = "tw_held", .time_limit = kLimit};
    const RoutingWhitelist whitelist;
    const config::GatewayConfig gateway;
    const struct {
        const char* run;
        std::function<Task<void>()> start;
        std::string failure;
    } cases[] = {
        {"script", [&] { return run_nft_script(script_, kLimit); }, "nft did not finish within 300 ms and was killed"},
        {"command", [&] { return run_command(nft_, deletion_, kLimit); },
         "command did not finish within 300 ms and was killed: nft delete table inet tw_held"},
        // The mark table's rewrite, as start-up and every reload run it: its table command is a
        // clean-up step (a debug record), then the script fails.
        {"sync", [&] { return manager.sync({}, whitelist, gateway); },
         "nft did not finish within 300 ms and was killed"},
    };
    for (const auto& one : cases) {
        SCOPED_TRACE(one.run);
        const auto begun = std::chrono::steady_clock::now();
        EXPECT_EQ(failure_of(one.start()), one.failure);
        // The run was not ended early: it lasted at least the limit.
        EXPECT_GE(std::chrono::steady_clock::now() - begun, kLimit);
        EXPECT_TRUE(nothing_left_running()) << fmt::format("{}", fmt::join(live_processes(), ", "));
    }

    // For a step whose failure is expected, the same end is a debug record.
    LogCapture debug(log::Level::Debug);
    // The allow-fail runner past its limit throws nothing, leaves one debug record with the
    // timeout text, and again leaves nothing running.
    runtime.block_on(run_nft_allow_fail(deletion_, kLimit));
    const auto records = debug.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message,
              "nft command ignored during cleanup: command did not finish within 300 ms and was killed: nft delete "
              "table inet tw_held");
    EXPECT_TRUE(nothing_left_running()) << fmt::format("{}", fmt::join(live_processes(), ", "));
}

// A caller that stops waiting (a writer cancelled at the stop) leaves no tool running either.
TEST_F(HeldNftTest, CancelledRunKillsTheToolAndWhatItStarted) {
    // No limit is given, so only the cancellation can end this run.
    const auto task = spawn_task(runtime.executor(), "held nft", run_nft_script(script_));
    // Waits until the shell has written the file, so both the shell and its sleep exist before the
    // cancel.
    ASSERT_TRUE(eventually([&] { return started(); }));
    EXPECT_EQ(live_processes().size(), 2u) << "the shell and its sleep";
    task.cancel();
    // The cancellation is reported as such, not as a failure of the tool.
    EXPECT_EQ(runtime.block_on(task.join()), TaskOutcome::Cancelled);
    EXPECT_TRUE(nothing_left_running()) << fmt::format("{}", fmt::join(live_processes(), ", "));
}

}  // namespace
}  // namespace tarnwick::netfilter
