// What the table operations and the iptables compatibility steps run, against stand-in tools.
#include <gtest/gtest.h>

#include "async/process_signals.hpp"
#include "common/error.hpp"
#include "netfilter/iptables_compat.hpp"
#include "netfilter/nft_manager.hpp"
#include "netfilter/nft_scripts.hpp"
#include "support/log_capture.hpp"
#include "unit/netfilter/fake_tools.hpp"

namespace tarnwick::netfilter {
namespace {

using testing::LogCapture;
using testing::LogRecord;
using Words = std::vector<std::string>;
using Records = std::vector<LogRecord>;

constexpr auto kNetworking = "tarnwick_core::networking";

IpAddress ip(std::string_view text) { return IpAddress::from_str(text); }

// Builds the record expected for a Debug message under the networking target, the only target
// these tests log to.
LogRecord debug(std::string message) { return {log::Level::Debug, kNetworking, std::move(message)}; }

class NftManagerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ignore_sigpipe(); }

    // Gives the error chain of a failed task, or nullopt when it succeeds, so each check reads as
    // a single comparison.
    std::optional<Words> failure_of(Task<void> task) { return testing::failure_of(runtime, std::move(task)); }

    testing::FakeTools tools;  // first: the runtime's threads start with PATH already set
    LogCapture capture{log::Level::Debug};
    Runtime runtime{2};
    const NftManager manager;
};

TEST_F(NftManagerTest, TableNames) {
    EXPECT_EQ(manager.table, "tarnwick");
    EXPECT_EQ(manager.nat_table, "tarnwick_nat");
    EXPECT_EQ(manager.nat6_table, "tarnwick_nat6");
}

// The mark script begins by deleting the table, so sync first runs nft add table to be sure there
// is one to delete. A failure of that first step is only logged at Debug, without the trailing
// newline of stderr, and the script run still follows.
TEST_F(NftManagerTest, SyncMakesSureOfTheTableThenReplacesIt) {
    const std::vector<RoutingEntry> entries = {{{.ipv4 = {ip("192.0.2.1")}}, 1}, {.slot = 2}};
    const RoutingWhitelist whitelist{.ipv4 = {ip("198.51.100.1")}};
    const config::GatewayConfig gateway{.enabled = true, .lan_ifaces = {"lan0"}};
    // Run 1 is nft add table; it fails as though the table already existed.
    tools.exit_code(1, 1);  // the table is there already
    tools.standard_error(1, "Error: exists\n");
    EXPECT_EQ(failure_of(manager.sync(entries, whitelist, gateway)), std::nullopt);
    ASSERT_EQ(tools.calls(), 2);
    EXPECT_EQ(tools.args(1), (Words{"nft", "add", "table", "inet", "tarnwick"}));
    EXPECT_EQ(tools.args(2), (Words{"nft", "-f", "-"}));
    EXPECT_EQ(tools.input(2), build_nft_mark_script("tarnwick", entries, whitelist, gateway));
    EXPECT_EQ(capture.records(),
              (Records{debug("syncing nft mark table with 2 route set(s)"),
                       debug("nft command ignored during cleanup: command failed: nft add table inet tarnwick\n"
                             "Error: exists")}));

    // The run counter continues across the test, so the second sync's script is run 4. Its stderr
    // reaches the error chain with the newline kept, unlike the log.
    tools.exit_code(4, 1);
    tools.standard_error(4, "Error: conflicting intervals specified\n");
    EXPECT_EQ(failure_of(manager.sync({}, {}, {})),
              Words{"nft script failed: Error: conflicting intervals specified\n"});
}

// Deltas without addresses build an empty script, and then no nft runs and nothing is logged, even
// though there are two route sets.
TEST_F(NftManagerTest, ElementsRunOnlyWhenThereIsAnAddress) {
    const std::vector<RoutingDelta> empty = {{.slot = 1}, {.slot = 3}};
    EXPECT_EQ(failure_of(manager.add_route_targets(empty)), std::nullopt);
    EXPECT_EQ(failure_of(manager.add_route_targets({})), std::nullopt);
    EXPECT_EQ(failure_of(manager.add_whitelist_targets({})), std::nullopt);
    EXPECT_EQ(tools.calls(), 0);
    EXPECT_EQ(capture.records(), Records{});

    const std::vector<RoutingDelta> deltas = {{.slot = 1}, {{.ipv6 = {ip("2001:db8::1")}}, 3}};
    EXPECT_EQ(failure_of(manager.add_route_targets(deltas)), std::nullopt);
    const WhitelistDelta whitelisted{.ipv4 = {ip("192.0.2.1"), ip("192.0.2.2")}};
    EXPECT_EQ(failure_of(manager.add_whitelist_targets(whitelisted)), std::nullopt);
    // Only slot 3 had an address, so run 1's script has a single dst6_3 line. The log still counts
    // both route sets, and the whitelist note counts 2 IPv4 and 0 IPv6.
    ASSERT_EQ(tools.calls(), 2);
    EXPECT_EQ(tools.input(1), "add element inet tarnwick dst6_3 { 2001:db8::1 }\n");
    EXPECT_EQ(tools.input(2), "add element inet tarnwick whitelist4 { 192.0.2.1, 192.0.2.2 }\n");
    EXPECT_EQ(capture.records(), (Records{debug("incrementally adding nft route targets for 2 route set(s)"),
                                          debug("incrementally adding nft whitelist targets ipv4=2 ipv6=0")}));

    tools.exit_code(3, 1);
    tools.standard_error(3, "Error: No such file or directory\n");
    // Run 3 is this third call's script; its failure reaches the error chain.
    EXPECT_EQ(failure_of(manager.add_route_targets(deltas)),
              Words{"nft script failed: Error: No such file or directory\n"});
}

// Every delete fails, yet cleanup tries all three tables, in the families inet, ip and ip6, and
// still succeeds. It leaves one Debug record per failure.
TEST_F(NftManagerTest, CleanupDeletesEachTableWhateverTheOthersDid) {
    for (int call = 1; call <= 3; ++call) {
        tools.exit_code(call, 1);
    }
    EXPECT_EQ(failure_of(manager.cleanup()), std::nullopt);
    ASSERT_EQ(tools.calls(), 3);
    EXPECT_EQ(tools.args(1), (Words{"nft", "delete", "table", "inet", "tarnwick"}));
    EXPECT_EQ(tools.args(2), (Words{"nft", "delete", "table", "ip", "tarnwick_nat"}));
    EXPECT_EQ(tools.args(3), (Words{"nft", "delete", "table", "ip6", "tarnwick_nat6"}));
    EXPECT_EQ(capture.records().size(), 3u);
}

TEST(IptablesRulesTest, WordsOfEachRule) {
    const NamespaceNatEntry entry{"twh12", ip("fd00:c7:c::2"), ip("10.200.12.2")};
    const auto compat = iptables_compat_rules(entry);
    // The first two rules accept forwarding from the slot's link and replies back to it; the third
    // masquerades the namespace's IPv4 address as a /32 source.
    EXPECT_EQ(compat[0], (IptablesRule{"filter", "FORWARD", {"-i", "twh12", "-j", "ACCEPT"}}));
    EXPECT_EQ(compat[1],
              (IptablesRule{"filter",
                            "FORWARD",
                            {"-o", "twh12", "-m", "conntrack", "--ctstate", "ESTABLISHED,RELATED", "-j", "ACCEPT"}}));
    EXPECT_EQ(compat[2], (IptablesRule{"nat", "POSTROUTING", {"-s", "10.200.12.2/32", "-j", "MASQUERADE"}}));
    // Port 53 is redirected for udp and tcp to the given port; 65535, the highest port, appears
    // unchanged in the words.
    const auto legacy = legacy_dns_redirect_rules(entry, 65535);
    EXPECT_EQ(legacy[0],
              (IptablesRule{"nat",
                            "PREROUTING",
                            {"-i", "twh12", "-p", "udp", "--dport", "53", "-j", "REDIRECT", "--to-ports", "65535"}}));
    // Index 3 follows -i, the link and -p, so it is the protocol of the second rule.
    EXPECT_EQ(legacy[1].words[3], "tcp");
    EXPECT_EQ(legacy[1].words.back(), "65535");
}

// Trace: run 1 probes --version. Each rule is then checked with -C, and exit 1 (missing) is
// followed by an -I. Runs 2, 5, 7, 9 and 11 miss and get inserts at 3, 6, 8, 10 and 12. Run 4
// exits 0 by default, so twh1's forward-return rule is not inserted again.
TEST_F(NftManagerTest, CompatibilityRulesAreCheckedThenInsertedEntryAfterEntry) {
    const std::vector<NamespaceNatEntry> entries = {{"twh1", ip("fd00:c7:1::2"), ip("10.200.1.2")},
                                                    {"twh2", ip("fd00:c7:2::2"), ip("10.200.2.2")}};
    // Run 4 checks forward-return of twh1, which is there already; the other checks find nothing.
    for (const int check : {2, 5, 7, 9, 11}) {
        tools.exit_code(check, 1);
    }
    EXPECT_EQ(failure_of(ensure_iptables_compat(entries)), std::nullopt);
    Words verbs;
    for (int call = 1; call <= tools.calls(); ++call) {
        const auto args = tools.args(call);
        // Rule runs read as iptables -t table verb chain, so words 3 and 4 are verb and chain; the
        // version probe has only two words, hence args[1].
        verbs.push_back(args.size() > 4 ? args[3] + " " + args[4] : args[1]);
    }
    EXPECT_EQ(verbs,
              (Words{"--version", "-C FORWARD", "-I FORWARD", "-C FORWARD", "-C POSTROUTING", "-I POSTROUTING",
                     "-C FORWARD", "-I FORWARD", "-C FORWARD", "-I FORWARD", "-C POSTROUTING", "-I POSTROUTING"}));
    // Inserts go to position 1 of the chain, ahead of any existing rules, followed by the rule's
    // own words.
    EXPECT_EQ(tools.args(3), (Words{"iptables", "-t", "filter", "-I", "FORWARD", "1", "-i", "twh1", "-j", "ACCEPT"}));
}

}  // namespace
}  // namespace tarnwick::netfilter
