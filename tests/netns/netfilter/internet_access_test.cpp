// Internet access for a namespace set up for real: host forwarding, the iptables compatibility rules
// and the NAT tables, written twice to the same state and removed again, against the real nft and
// iptables inside the sandbox.
#include <fstream>
#include <gtest/gtest.h>

#include "async/process_signals.hpp"
#include "async/runtime.hpp"
#include "common/error.hpp"
#include "config/config.hpp"
#include "netfilter/iptables_compat.hpp"
#include "netfilter/nft_manager.hpp"
#include "networking/forwarding.hpp"
#include "networking/namespace_network.hpp"
#include "packet_filter_support.hpp"
#include "support/log_capture.hpp"

namespace tarnwick::netfilter {
namespace {

using networking::ensure_ipv4_forwarding;
using networking::ensure_ipv6_forwarding;
using networking::NamespaceNetwork;
using networking::NetlinkHandle;

using namespace tarnwick::netfilter::testing;
using tarnwick::testing::LogCapture;
using tarnwick::testing::LogRecord;
using Chain = std::vector<std::string>;

// The port passed to ensure as the daemon's DNS port. Redirects to it count as the daemon's, and
// redirects elsewhere do not.
constexpr std::uint16_t kDnsPort = 5353;
// The log target of the forwarding records.
constexpr auto kNetworking = "tarnwick_core::networking";
constexpr auto kIpv4Forwarding = "/proc/sys/net/ipv4/ip_forward";
constexpr auto kIpv6Forwarding = "/proc/sys/net/ipv6/conf/all/forwarding";

config::NamespaceConfig app(const char* name, std::uint16_t slot) {
    config::NamespaceConfig config;
    config.name = name;
    config.index = slot;
    return config;
}

// Reads the whole file, trailing newline included, so the expectations compare against "1\n".
std::string read_setting(const char* path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_setting(const char* path, const char* text) { std::ofstream(path) << text; }

// Puts a REDIRECT of port-53 traffic arriving on twh1 first in nat PREROUTING. The protocol and
// the target port vary per call.
void insert_redirect(const char* protocol, const char* port) {
    iptables({"-t", "nat", "-I", "PREROUTING", "1", "-i", "twh1", "-p", protocol, "--dport", "53", "-j", "REDIRECT",
              "--to-ports", port});
}

class InternetAccessTest : public ::testing::Test {
protected:
    // Derived fixtures pass a different search path through here.
    explicit InternetAccessTest(const std::string& search_path = kSystemPath) : search_path_(search_path) {}

    static void SetUpTestSuite() { ignore_sigpipe(); }

    // Creates the namespace's veth and addresses first. The single NAT entry is then built from
    // what setup produced.
    void SetUp() override {
        runtime_.block_on(network_.setup());
        entries_ = {{network_.host_veth(), network_.ns_ipv6(), network_.ns_ipv4()}};
    }

    // The chain the task failed with; empty when it succeeded.
    Chain failure_of(Task<void> task) {
        try {
            runtime_.block_on(std::move(task));
            return {};
        } catch (const Error& error) {
            return error.chain();
        }
    }
    // Runs the manager's setup with the fixed gateway and kDnsPort on the runtime's blocking
    // executor.
    Chain ensure(const std::vector<NamespaceNatEntry>& entries) {
        return failure_of(
            manager_.ensure_namespace_internet_access(entries, gateway_, kDnsPort, runtime_.blocking_executor()));
    }
    Chain ensure() { return ensure(entries_); }

    SearchPath search_path_;  // before the runtime's threads
    Runtime runtime_{2};
    // Declared after runtime_, so the handle opens on an executor that already exists. network_ in
    // turn holds host_, so it must come after it.
    NetlinkHandle host_ = NetlinkHandle::open(runtime_.executor());
    NamespaceNetwork network_{app("alpha", 1), host_};
    NftManager manager_;
    // An enabled gateway with lan0 and wan0. These are the source of the lan and wan rules in
    // kNatTable's forward chain.
    const config::GatewayConfig gateway_{.enabled = true, .lan_ifaces = {"lan0"}, .wan_iface = "wan0"};
    std::vector<NamespaceNatEntry> entries_;
};

// nft's exact listing of the IPv4 NAT table for one entry, tabs included. Input and forward accept
// traffic from twh1, traffic back to twh1 only when established or related, and postrouting
// masquerades the namespace's address.
constexpr auto kNatTable = R"(table ip tarnwick_nat {
	chain input {
		type filter hook input priority filter; policy accept;
		iifname "twh1" accept
	}

	chain forward {
		type filter hook forward priority filter; policy accept;
		iifname "twh1" accept
		oifname "twh1" ct state established,related accept
		iifname "lan0" oifname "twh1" accept
		iifname "twh1" oifname "lan0" ct state established,related accept
		iifname "twh1" oifname "wan0" accept
		iifname "wan0" oifname "twh1" ct state established,related accept
	}

	chain postrouting {
		type nat hook postrouting priority srcnat; policy accept;
		ip saddr 10.200.1.2 masquerade
	}
}
)";

// Three redirects go in first. ensure removes the two that point at kDnsPort and keeps the 5454
// one, as the PREROUTING listing shows.
TEST_F(InternetAccessTest, SecondRunLeavesTheSameStateAndCleanupRemovesTheCompatibilityRules) {
    insert_redirect("udp", "5353");
    insert_redirect("tcp", "5353");
    insert_redirect("tcp", "5454");  // another port: not the daemon's
    LogCapture capture(log::Level::Info);

    ASSERT_EQ(ensure(), Chain{});
    // Both settings start off in the sandbox, so the first run enables each one and logs it.
    EXPECT_EQ(capture.records(), (std::vector<LogRecord>{{log::Level::Info, kNetworking, "enabled IPv4 forwarding"},
                                                         {log::Level::Info, kNetworking, "enabled IPv6 forwarding"}}));
    EXPECT_EQ(read_setting(kIpv4Forwarding), "1\n");
    EXPECT_EQ(read_setting(kIpv6Forwarding), "1\n");
    // Each rule went in as the first of its chain.
    EXPECT_EQ(iptables({"-S", "FORWARD"}),
              "-P FORWARD ACCEPT\n"
              "-A FORWARD -o twh1 -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT\n"
              "-A FORWARD -i twh1 -j ACCEPT\n");
    EXPECT_EQ(iptables({"-t", "nat", "-S", "POSTROUTING"}),
              "-P POSTROUTING ACCEPT\n-A POSTROUTING -s 10.200.1.2/32 -j MASQUERADE\n");
    EXPECT_EQ(iptables({"-t", "nat", "-S", "PREROUTING"}),
              "-P PREROUTING ACCEPT\n-A PREROUTING -i twh1 -p tcp -m tcp --dport 53 -j REDIRECT --to-ports 5454\n");
    EXPECT_EQ(nft({"list", "table", "ip", "tarnwick_nat"}), kNatTable);
    const auto nat6 = nft({"list", "table", "ip6", "tarnwick_nat6"});
    EXPECT_NE(nat6.find("\t\tip6 saddr fd00:c7:1::2 masquerade\n"), std::string::npos) << nat6;
    EXPECT_NE(nat6.find("\t\tiifname \"wan0\" oifname \"twh1\" ct state established,related accept\n"),
              std::string::npos)
        << nat6;

    // A snapshot of the whole ruleset. The second run must reproduce it exactly and log nothing.
    const auto first = nft({"list", "ruleset"});
    capture.clear();
    ASSERT_EQ(ensure(), Chain{});
    EXPECT_EQ(capture.records(), std::vector<LogRecord>{});  // forwarding is on already
    EXPECT_EQ(nft({"list", "ruleset"}), first);

    // Compat cleanup takes out the FORWARD and POSTROUTING rules but leaves the redirect that is
    // not the daemon's.
    runtime_.block_on(cleanup_iptables_compat(entries_));
    EXPECT_EQ(iptables({"-S", "FORWARD"}), "-P FORWARD ACCEPT\n");
    EXPECT_EQ(iptables({"-t", "nat", "-S", "POSTROUTING"}), "-P POSTROUTING ACCEPT\n");
    EXPECT_EQ(iptables({"-t", "nat", "-S", "PREROUTING"}),
              "-P PREROUTING ACCEPT\n-A PREROUTING -i twh1 -p tcp -m tcp --dport 53 -j REDIRECT --to-ports 5454\n");
    // Forwarding stays on.
    EXPECT_EQ(read_setting(kIpv4Forwarding), "1\n");
}

// After ensure and a sync, all three tables exist next to iptables' own. Cleanup deletes them
// without a record. A second cleanup finds none of them, and each failed deletion becomes a debug
// record, in the order inet, ip, ip6.
TEST_F(InternetAccessTest, CleanupDeletesTheThreeTables) {
    ASSERT_EQ(ensure(), Chain{});
    // One routing entry, so the sync writes the inet tarnwick table.
    const std::vector<RoutingEntry> routes = {{{.ipv4 = {IpAddress::from_str("192.0.2.10")}}, 1}};
    ASSERT_EQ(failure_of(manager_.sync(routes, {}, gateway_)), Chain{});
    EXPECT_EQ(nft_tables(), (std::vector<std::string>{"ip filter", "ip nat", "ip tarnwick_nat", "ip6 tarnwick_nat6",
                                                      "inet tarnwick"}));

    LogCapture capture(log::Level::Debug);
    runtime_.block_on(manager_.cleanup());
    EXPECT_EQ(capture.records(), std::vector<LogRecord>{});
    EXPECT_EQ(nft_tables(), (std::vector<std::string>{"ip filter", "ip nat"}));  // iptables' own

    // Again: each deletion fails, is a debug record, and the next one still runs.
    runtime_.block_on(manager_.cleanup());
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 3u);
    const char* tables[] = {"inet tarnwick", "ip tarnwick_nat", "ip6 tarnwick_nat6"};
    for (std::size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].level, log::Level::Debug);
        EXPECT_EQ(records[i].message.rfind(fmt::format("nft command ignored during cleanup: command failed: nft "
                                                       "delete table {}\n",
                                                       tables[i]),
                                           0),
                  0u)
            << records[i].message;
    }
}

// One state the forwarding setting can be in before ensure runs.
struct ForwardingCase {
    const char* name;
    const char* value;  // written before the mount
    bool unreadable;    // a write-only setting is mounted over the file
    Chain failure;      // {} for success; "{}" stands for the file, "[]" for the family
};

// One address family: its setting, a write-only file of the same family for the unreadable case,
// and the function that enables it.
struct Family {
    const char* name;
    const char* path;
    const char* write_only;  // a setting of the same namespace that cannot be read
    Task<void> (*ensure)(Executor);
};

const Family kFamilies[] = {
    {"IPv4", kIpv4Forwarding, "/proc/sys/net/ipv4/route/flush", ensure_ipv4_forwarding},
    {"IPv6", kIpv6Forwarding, "/proc/sys/net/ipv6/route/flush", ensure_ipv6_forwarding},
};

// Replaces only the first {} and the first [] in a message. Each expected message holds at most
// one of each.
std::string fill(std::string text, const Family& family) {
    if (const auto at = text.find("{}"); at != std::string::npos) {
        text.replace(at, 2, family.path);
    }
    if (const auto at = text.find("[]"); at != std::string::npos) {
        text.replace(at, 2, family.name);
    }
    return text;
}

// The setting is mounted read-only, so a success proves that nothing was written.
TEST_F(InternetAccessTest, ForwardingIsWrittenOnlyWhenOff) {
    // With the file read-only, the "on already" case succeeding proves that nothing was written.
    // The "off" case needs a write and fails. The unreadable case fails on the read, before any
    // write.
    const ForwardingCase cases[] = {
        {"on already", "1\n", false, {}},
        {"off", "0\n", false, {"cannot enable [] forwarding (need root?)", "Read-only file system (os error 30)"}},
        {"unreadable", "0\n", true, {"cannot read {}", "Permission denied (os error 13)"}},
    };
    for (const auto& family : kFamilies) {
        for (const auto& c : cases) {
            SCOPED_TRACE(fmt::format("{} {}", family.name, c.name));
            write_setting(family.path, c.value);
            // Mounts either the setting itself or a write-only file over the setting's path. The
            // mount ends with the loop iteration.
            const FileMount mount(c.unreadable ? family.write_only : family.path, family.path, true);
            LogCapture capture(log::Level::Trace);
            Chain expected;
            for (const auto& message : c.failure) {
                expected.push_back(fill(message, family));
            }
            EXPECT_EQ(failure_of(family.ensure(runtime_.blocking_executor())), expected);
            // No record even on failure: the error is returned, not logged.
            EXPECT_EQ(capture.records(), std::vector<LogRecord>{});
        }
    }
}

// Off and writable: the file becomes 1 and one info record says so.
TEST_F(InternetAccessTest, ForwardingIsWrittenWhenOffAndWritable) {
    for (const auto& family : kFamilies) {
        SCOPED_TRACE(family.name);
        write_setting(family.path, "0\n");
        LogCapture capture(log::Level::Trace);
        EXPECT_EQ(failure_of(family.ensure(runtime_.blocking_executor())), Chain{});
        EXPECT_EQ(capture.records(), (std::vector<LogRecord>{{log::Level::Info, kNetworking,
                                                              fmt::format("enabled {} forwarding", family.name)}}));
        EXPECT_EQ(read_setting(family.path), "1\n");
    }
}

// An IPv4 read failure ends ensure before any other step takes effect. IPv6 forwarding is not
// written, the redirect to kDnsPort stays, no FORWARD rules are added, and no NAT table is
// written. ip nat exists only because of the redirect inserted here.
TEST_F(InternetAccessTest, UnreadableForwardingEndsEverything) {
    insert_redirect("udp", "5353");
    const FileMount mount("/proc/sys/net/ipv4/route/flush", kIpv4Forwarding, false);
    EXPECT_EQ(ensure(), (Chain{"cannot read /proc/sys/net/ipv4/ip_forward", "Permission denied (os error 13)"}));
    EXPECT_EQ(read_setting(kIpv6Forwarding), "0\n");
    EXPECT_NE(iptables({"-t", "nat", "-S", "PREROUTING"}).find("--to-ports 5353"), std::string::npos);
    EXPECT_EQ(iptables({"-S", "FORWARD"}), "-P FORWARD ACCEPT\n");
    EXPECT_EQ(nft_tables(), (std::vector<std::string>{"ip nat"}));
}

// The second entry's interface name is too long for iptables. The first entry's FORWARD and
// POSTROUTING rules are in place, the third entry gets none, and no NAT table is written.
TEST_F(InternetAccessTest, FailedInsertionEndsBeforeLaterEntriesAndTheNatTables) {
    auto entries = entries_;
    entries.push_back({"twh-name-too-long", IpAddress::from_str("fd00:c7:2::2"), IpAddress::from_str("10.200.2.2")});
    entries.push_back({"twh3", IpAddress::from_str("fd00:c7:3::2"), IpAddress::from_str("10.200.3.2")});
    const auto chain = ensure(entries);
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[0], "cannot insert iptables rule in filter.FORWARD");
    // A prefix check on the iptables error, whose text goes on after the interface-name message.
    EXPECT_EQ(chain[1].rfind("command failed: iptables -t filter -I FORWARD 1 -i twh-name-too-long -j ACCEPT\n"
                             "iptables v1.8.9 (nf_tables): interface name `twh-name-too-long' must be shorter than "
                             "IFNAMSIZ (15)",
                             0),
              0u)
        << chain[1];
    // The first entry is complete; nothing of the later ones, no NAT table.
    EXPECT_EQ(iptables({"-S", "FORWARD"}),
              "-P FORWARD ACCEPT\n"
              "-A FORWARD -o twh1 -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT\n"
              "-A FORWARD -i twh1 -j ACCEPT\n");
    EXPECT_EQ(iptables({"-t", "nat", "-S", "POSTROUTING"}),
              "-P POSTROUTING ACCEPT\n-A POSTROUTING -s 10.200.1.2/32 -j MASQUERADE\n");
    EXPECT_EQ(nft_tables(), (std::vector<std::string>{"ip filter", "ip nat"}));
}

// A search path that holds nft but not iptables.
class WithoutIptablesTest : public InternetAccessTest {
protected:
    // Hands the nft-only directory to the base constructor, so the search path member is built
    // from it before the runtime.
    WithoutIptablesTest() : InternetAccessTest(nft_only()) {}
    static std::string nft_only() {
        // Built once and kept for the whole run, so every test of this fixture shares the
        // directory.
        static const ToolDirectory tools({"nft"});
        return tools.path();
    }
};

// Without iptables on its path, ensure warns once, leaves the redirect it cannot see, and still
// writes both NAT tables. Compat cleanup then logs nothing at all.
TEST_F(WithoutIptablesTest, WarnsOnceAtStartAndIsSilentAtShutdown) {
    insert_redirect("udp", "5353");  // by its full path; the daemon cannot see it
    LogCapture capture(log::Level::Trace);
    ASSERT_EQ(ensure(), Chain{});
    std::vector<LogRecord> warnings;
    for (const auto& record : capture.records()) {
        // Keeps Warn and every level ordered before it.
        if (record.level <= log::Level::Warn) {
            warnings.push_back(record);
        }
    }
    EXPECT_EQ(warnings, (std::vector<LogRecord>{{log::Level::Warn, kNetworking,
                                                 "iptables binary not found, skip iptables compatibility rules"}}));
    EXPECT_NE(iptables({"-t", "nat", "-S", "PREROUTING"}).find("--to-ports 5353"), std::string::npos);
    EXPECT_EQ(nft_tables(), (std::vector<std::string>{"ip nat", "ip tarnwick_nat", "ip6 tarnwick_nat6"}));

    capture.clear();
    runtime_.block_on(cleanup_iptables_compat(entries_));
    EXPECT_EQ(capture.records(), std::vector<LogRecord>{});
}

// The second entry's name is too long for nft. The IPv4 script fails as one transaction and leaves
// no table, and the IPv6 table is never written. No iptables tables exist either, since nothing in
// this test ran iptables.
TEST_F(WithoutIptablesTest, FailedIpv4ScriptLeavesTheIpv6TableUnwritten) {
    auto entries = entries_;
    entries.push_back(
        {"twh-name-too-long-for-nft", IpAddress::from_str("fd00:c7:2::2"), IpAddress::from_str("10.200.2.2")});
    const auto chain = ensure(entries);
    ASSERT_EQ(chain.size(), 1u);
    EXPECT_EQ(chain[0].rfind("nft script failed: /dev/stdin:", 0), 0u) << chain[0];
    EXPECT_NE(chain[0].find("String exceeds maximum length of 16"), std::string::npos) << chain[0];
    EXPECT_EQ(nft_tables(), std::vector<std::string>{});
}

}  // namespace
}  // namespace tarnwick::netfilter
