// The runners against the real nft and iptables, inside the test's own network namespace.
#include <cstdlib>
#include <gtest/gtest.h>

#include "async/process_signals.hpp"
#include "async/runtime.hpp"
#include "common/error.hpp"
#include "netfilter/command_runner.hpp"
#include "support/log_capture.hpp"
#include "support/run_program.hpp"

namespace tarnwick::netfilter {
namespace {

using testing::LogCapture;
using testing::LogRecord;
using Words = std::vector<std::string>;

class RealToolsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ignore_sigpipe();
        ::setenv("PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", 1);
    }

    std::string failure_of(Task<void> task) {
        try {
            runtime.block_on(std::move(task));
            return {};
        } catch (const Error& error) {
            return error.inline_text();
        }
    }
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

TEST_F(RealToolsTest, NftScriptIsOneTransaction) {
    const std::string good =
        "add table inet tw_runner\n"
        "add set inet tw_runner dst4_1 { type ipv4_addr; flags interval; }\n"
        "add element inet tw_runner dst4_1 { 10.0.0.0/8 }\n";
    EXPECT_EQ(failure_of(run_nft_script(good)), "");
    EXPECT_NE(nft_list({"set", "inet", "tw_runner", "dst4_1"}).find("10.0.0.0/8"), std::string::npos);
    EXPECT_EQ(failure_of(run_nft_script("")), "");

    const std::string message = failure_of(run_nft_script("add table inet tw_half\nadd bogus\n"));
    EXPECT_EQ(message,
              "nft script failed: /dev/stdin:2:10-10: Error: syntax error, unexpected newline, expecting string\n"
              "add bogus\n         ^\n");
    EXPECT_EQ(nft_list({"tables"}).find("tw_half"), std::string::npos);  // nothing of the script took effect
}

TEST_F(RealToolsTest, CommandFailureCarriesTrimmedStandardError) {
    EXPECT_EQ(failure_of(run_command("nft", Words{"list", "tables"})), "");
    EXPECT_EQ(failure_of(run_command("nft", Words{"delete", "table", "inet", "tw_missing"})),
              "command failed: nft delete table inet tw_missing\n"
              "Error: Could not process rule: No such file or directory\n"
              "delete table inet tw_missing\n                  ^^^^^^^^^^");

    LogCapture debug(log::Level::Debug);
    runtime.block_on(run_nft_allow_fail(Words{"delete", "table", "ip", "tw_missing"}));
    const auto records = debug.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::Debug);
    EXPECT_EQ(records[0].message.rfind("nft command ignored during cleanup: command failed: nft delete table ip "
                                       "tw_missing\nError: Could not process rule: No such file or directory",
                                       0),
              0u)
        << records[0].message;
}

TEST_F(RealToolsTest, ToolsAreFoundOnTheSearchPath) {
    EXPECT_TRUE(runtime.block_on(command_exists("nft")));
    EXPECT_TRUE(runtime.block_on(command_exists("iptables")));
    EXPECT_FALSE(runtime.block_on(command_exists("tarnwick-no-such-tool")));
}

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

}  // namespace
}  // namespace tarnwick::netfilter
