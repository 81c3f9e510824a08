// The built scripts against the real nft, in the sandbox's own ruleset.
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>

#include "netfilter/nft_scripts.hpp"
#include "support/run_program.hpp"

namespace tarnwick::netfilter {
namespace {

using testing::run_program;

struct NftResult {
    int status;
    std::string err;
};

NftResult apply(const std::string& script) {
    char path[] = "/tmp/tarnwick-nft-XXXXXX";
    const int fd = ::mkstemp(path);
    std::ofstream(path) << script;
    ::close(fd);
    const auto result = run_program("/usr/sbin/nft", {"nft", "-f", path});
    std::remove(path);
    return {result.status, result.err};
}

std::string list_set(const std::string& set) {
    return run_program("/usr/sbin/nft", {"nft", "list", "set", "inet", "tw", set}).out;
}

IpAddress ip(std::string_view text) { return IpAddress::from_str(text); }

// What a sync does: make sure the table exists, then replace it in one transaction.
NftResult sync(std::span<const RoutingEntry> entries, const RoutingWhitelist& whitelist,
               const config::GatewayConfig& gateway = {}) {
    run_program("/usr/sbin/nft", {"nft", "add", "table", "inet", "tw"});
    return apply(build_nft_mark_script("tw", entries, whitelist, gateway));
}

TEST(NftScriptApplyTest, MarkTableLoadsAndSecondSyncCanChangeSetFlags) {
    RoutingEntry entry{{.ipv4 = {ip("192.0.2.1")}}, 1};
    const config::GatewayConfig gateway{.enabled = true, .lan_ifaces = {"lan0"}};
    ASSERT_EQ(sync(std::vector{entry}, {}, gateway).err, "");
    // The app gains its first network: its set becomes an interval set.
    entry.ipv4_nets = {{ip("198.51.100.0"), 24}};
    const auto second = sync(std::vector{entry}, {}, gateway);
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_NE(list_set("dst4_1").find("198.51.100.0/24"), std::string::npos);
    // And loses it again.
    entry.ipv4_nets.clear();
    const auto third = sync(std::vector{entry}, {}, gateway);
    EXPECT_EQ(third.status, 0) << third.err;
    EXPECT_EQ(list_set("dst4_1").find("flags interval"), std::string::npos);
}

TEST(NftScriptApplyTest, AddressInsideNetworkOfTheSameSet) {
    RoutingEntry entry{{.ipv4 = {ip("198.51.100.7")}, .ipv4_nets = {{ip("198.51.100.0"), 24}}}, 2};
    RoutingWhitelist whitelist{.ipv6 = {ip("2001:db8::1")}, .ipv6_nets = {{ip("2001:db8::"), 32}}};
    const auto loaded = sync(std::vector{entry}, whitelist);
    ASSERT_EQ(loaded.status, 0) << loaded.err;
    // A learned address that falls inside a network already in the set.
    const std::vector<RoutingDelta> deltas = {{{.ipv4 = {ip("198.51.100.9")}}, 2}};
    const auto added = apply(build_nft_add_elements_script("tw", deltas));
    EXPECT_EQ(added.status, 0) << added.err;
    const auto whitelisted = apply(build_nft_add_whitelist_elements_script("tw", {.ipv6 = {ip("2001:db8::77")}}));
    EXPECT_EQ(whitelisted.status, 0) << whitelisted.err;
}

TEST(NftScriptApplyTest, NatTablesLoadTwiceToTheSameRuleset) {
    const std::vector<NamespaceNatEntry> entries = {{"twh1", ip("fd00:c7:1::2"), ip("10.200.1.2")}};
    const config::GatewayConfig gateway{.enabled = true, .lan_ifaces = {"lan0"}, .wan_iface = "wan0"};
    for (int round = 0; round < 2; ++round) {
        run_program("/usr/sbin/nft", {"nft", "delete", "table", "ip", "tn"});
        run_program("/usr/sbin/nft", {"nft", "delete", "table", "ip6", "tn6"});
        ASSERT_EQ(apply(build_nft_nat_script("tn", entries, gateway)).err, "");
        ASSERT_EQ(apply(build_nft_nat6_script("tn6", entries, gateway)).err, "");
    }
    const auto ruleset = run_program("/usr/sbin/nft", {"nft", "list", "ruleset"}).out;
    EXPECT_NE(ruleset.find("ip saddr 10.200.1.2 masquerade"), std::string::npos) << ruleset;
    EXPECT_NE(ruleset.find("ip6 saddr fd00:c7:1::2 masquerade"), std::string::npos) << ruleset;
    EXPECT_EQ(ruleset.find("table ip tn {"), ruleset.rfind("table ip tn {"));
}

// The two faults the script avoids, shown with the real nft: a flushed table keeps its sets, so
// declaring one again with other flags fails; an interval set without auto-merge refuses an address
// inside one of its networks.
TEST(NftScriptApplyTest, FlushAndNoMergeFormsFail) {
    auto unmended = [](std::string script) {
        const std::string replaced = "delete table inet tw\nadd table inet tw\n";
        script.replace(0, replaced.size(), "flush table inet tw\n");
        for (std::size_t at = 0; (at = script.find("  auto-merge;\n", at)) != std::string::npos;) {
            script.erase(at, 14);
        }
        return script;
    };
    RoutingEntry entry{{.ipv4 = {ip("192.0.2.1")}}, 1};
    run_program("/usr/sbin/nft", {"nft", "add", "table", "inet", "tw"});
    ASSERT_EQ(apply(unmended(build_nft_mark_script("tw", std::vector{entry}, {}, {}))).status, 0);
    entry.ipv4_nets = {{ip("198.51.100.0"), 24}};
    EXPECT_NE(apply(unmended(build_nft_mark_script("tw", std::vector{entry}, {}, {}))).status, 0);

    run_program("/usr/sbin/nft", {"nft", "delete", "table", "inet", "tw"});
    run_program("/usr/sbin/nft", {"nft", "add", "table", "inet", "tw"});
    entry.ipv4 = {ip("198.51.100.7")};
    EXPECT_NE(apply(unmended(build_nft_mark_script("tw", std::vector{entry}, {}, {}))).status, 0);
}

}  // namespace
}  // namespace tarnwick::netfilter
