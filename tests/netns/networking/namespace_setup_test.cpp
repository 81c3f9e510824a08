// Set-up of two slots builds exactly their kernel objects, which carry traffic both ways in both
// families, and teardown takes them all away again.
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "config/config.hpp"
#include "netlink_test_support.hpp"
#include "networking/namespace_network.hpp"

namespace tarnwick::networking {
namespace {

using namespace tarnwick::networking::testing;
using Lines = std::vector<std::string>;

// Returns what /bin/cat prints for the file, read in a child process.
std::string read_file(const std::string& path) { return tarnwick::testing::run_program("/bin/cat", {"cat", path}).out; }

std::string read_in_namespace(const std::string& name, const std::string& path) {
    // cat runs inside the named namespace, so a /proc/sys/net path shows that namespace's value
    // and not the host's.
    return run_ip({"netns", "exec", name, "cat", path});
}

class NamespaceSetupTest : public ::testing::Test {
protected:
    void SetUp() override {
        host_ = NetlinkHandle::open(io_.get_executor());
        // Recorded before either setup, so tests can check that setup left the thread in its own
        // namespace.
        own_namespace_ = thread_namespace();
        // How long this takes is bench/namespace_setup_bench's figure.
        for (auto* network : {&first_, &tenth_}) {
            // Both slots are set up before every test, so each test starts with slots 1 and 10 in
            // place.
            run_coroutine(io_, network->setup());
        }
    }

    // Members initialize in declaration order: host_ needs io_, and both networks need host_.
    boost::asio::io_context io_;
    NetlinkHandle host_ = NetlinkHandle::open(io_.get_executor());
    NamespaceNetwork first_{app("alpha", 1), host_};
    NamespaceNetwork tenth_{app("beta", 10), host_};
    ino_t own_namespace_ = 0;
};

TEST_F(NamespaceSetupTest, BuildsExactlyTheSlotsObjects) {
    EXPECT_EQ(thread_namespace(), own_namespace_);
    // The test expects every name and number to follow from the slot. For slot 10 that is twns-10,
    // twh10 and twn10, fd00:c7:a:: (10 in hex), table 1000+10=1010, mark 4096+10=4106 (0x100a),
    // and priority 10000+10=10010.
    EXPECT_EQ(first_.namespace_name(), "twns-1");
    EXPECT_EQ(tenth_.namespace_name(), "twns-10");
    EXPECT_EQ(tenth_.host_veth(), "twh10");
    EXPECT_EQ(tenth_.ns_veth(), "twn10");
    EXPECT_EQ(tenth_.host_ipv6().to_string(), "fd00:c7:a::1");
    EXPECT_EQ(tenth_.ns_ipv6().to_string(), "fd00:c7:a::2");
    EXPECT_EQ(tenth_.table(), 1010u);
    EXPECT_EQ(tenth_.mark(), 4106u);
    EXPECT_EQ(tenth_.priority(), 10010u);
    ASSERT_TRUE(tenth_.netns().has_value());
    EXPECT_EQ(tenth_.netns()->path(), "/var/run/netns/twns-10");

    Lines namespaces;
    for (const auto& line : lines(run_ip({"netns", "list"}))) {
        // Only the text before the first space is kept, so any suffix ip prints after the name
        // does not affect the comparison.
        namespaces.push_back(line.substr(0, line.find(' ')));
    }
    std::sort(namespaces.begin(), namespaces.end());
    EXPECT_EQ(namespaces, (Lines{"twns-1", "twns-10"}));

    // On the host only the host ends; the peers live in their namespaces.
    EXPECT_EQ(link_names(), (Lines{"lo", "twh1", "twh10"}));
    const auto details = run_ip({"-d", "link", "show", "twh10"});
    EXPECT_NE(details.find("state UP"), std::string::npos) << details;
    EXPECT_NE(details.find("veth"), std::string::npos) << details;
    EXPECT_NE(details.find("link-netns twns-10"), std::string::npos) << details;

    // Each slot's host end has .1 in its /24 and ::1 in its /64. The namespace end has .2 and ::2.
    EXPECT_EQ(brief({"addr"}), (Lines{"lo UNKNOWN 127.0.0.1/8 ::1/128", "twh1 UP 10.200.1.1/24 fd00:c7:1::1/64",
                                      "twh10 UP 10.200.10.1/24 fd00:c7:a::1/64"}));
    EXPECT_EQ(brief({"-n", "twns-10", "addr"}),
              (Lines{"lo UNKNOWN 127.0.0.1/8 ::1/128", "twn10 UP 10.200.10.2/24 fd00:c7:a::2/64"}));
    // The line after lo in twns-1's link list starts with its peer, up. twns-10 lists only lo and
    // its own peer, so no other slot's link entered it.
    EXPECT_EQ(brief({"-n", "twns-1", "link"})[1].substr(0, 8), "twn1 UP ");
    EXPECT_EQ(brief({"-n", "twns-10", "link"}).size(), 2u);

    EXPECT_EQ(lines(run_ip({"-n", "twns-10", "route"})),
              (Lines{"default via 10.200.10.1 dev twn10 proto static",
                     "10.200.10.0/24 dev twn10 proto kernel scope link src 10.200.10.2"}));
    EXPECT_EQ(lines(run_ip({"-n", "twns-10", "-6", "route"})),
              (Lines{"fd00:c7:a::/64 dev twn10 proto kernel metric 256 pref medium",
                     "fe80::/64 dev twn10 proto kernel metric 256 pref medium",
                     "default via fd00:c7:a::1 dev twn10 proto static metric 1024 pref medium"}));

    // The slot's table sends everything to the namespace end of its link.
    EXPECT_EQ(lines(run_ip({"route", "show", "table", "1010"})),
              (Lines{"default via 10.200.10.2 dev twh10 proto static"}));
    EXPECT_EQ(lines(run_ip({"-6", "route", "show", "table", "1010"})),
              (Lines{"default via fd00:c7:a::2 dev twh10 proto static metric 1024 pref medium"}));
    EXPECT_EQ(lines(run_ip({"route", "show", "table", "1001"})),
              (Lines{"default via 10.200.1.2 dev twh1 proto static"}));
    // Each slot adds one rule at its priority, sending its mark to its table. The IPv6 list has no
    // 32767 entry in either the expected or the actual output.
    EXPECT_EQ(lines(run_ip({"rule"})), (Lines{"0:\tfrom all lookup local", "10001:\tfrom all fwmark 0x1001 lookup 1001",
                                              "10010:\tfrom all fwmark 0x100a lookup 1010",
                                              "32766:\tfrom all lookup main", "32767:\tfrom all lookup default"}));
    EXPECT_EQ(lines(run_ip({"-6", "rule"})),
              (Lines{"0:\tfrom all lookup local", "10001:\tfrom all fwmark 0x1001 lookup 1001",
                     "10010:\tfrom all fwmark 0x100a lookup 1010", "32766:\tfrom all lookup main"}));
    // The host's main table knows only the connected /24 and /64 of each slot.
    EXPECT_EQ(lines(run_ip({"route"})), (Lines{"10.200.1.0/24 dev twh1 proto kernel scope link src 10.200.1.1",
                                               "10.200.10.0/24 dev twh10 proto kernel scope link src 10.200.10.1"}));
}

TEST_F(NamespaceSetupTest, ForwardsInsideAndCarriesTrafficBothWays) {
    EXPECT_EQ(read_in_namespace("twns-10", "/proc/sys/net/ipv4/ip_forward"), "1\n");
    EXPECT_EQ(read_in_namespace("twns-10", "/proc/sys/net/ipv6/conf/all/forwarding"), "1\n");
    // Only inside: the host's own settings stay as they were.
    EXPECT_EQ(read_file("/proc/sys/net/ipv4/ip_forward"), "0\n");
    EXPECT_EQ(read_file("/proc/sys/net/ipv6/conf/all/forwarding"), "0\n");

    // Both directions across each slot's link, in both families.
    for (const auto* network : {&first_, &tenth_}) {
        SCOPED_TRACE(network->namespace_name());
        EXPECT_TRUE(ping(network->ns_ipv4()));
        EXPECT_TRUE(ping(network->ns_ipv6()));
        EXPECT_TRUE(ping_from(network->namespace_name(), network->host_ipv4()));
        EXPECT_TRUE(ping_from(network->namespace_name(), network->host_ipv6()));
    }
    // Beyond the link, through the namespace's default routes.
    EXPECT_TRUE(ping_from("twns-1", tenth_.host_ipv4()));
    EXPECT_TRUE(ping_from("twns-1", tenth_.host_ipv6()));

    // Marked packets take the slot's table into its namespace.
    EXPECT_EQ(lines(run_ip({"route", "get", "203.0.113.7", "mark", "4106"}))[0],
              "203.0.113.7 via 10.200.10.2 dev twh10 table 1010 src 10.200.10.1 mark 0x100a uid 0");
    // Only the first 56 characters are compared, up to "table 1001". Mark 4097 is slot 1's.
    EXPECT_EQ(lines(run_ip({"-6", "route", "get", "2001:db8::7", "mark", "4097"}))[0].substr(0, 56),
              "2001:db8::7 from :: via fd00:c7:1::2 dev twh1 table 1001");
}

TEST_F(NamespaceSetupTest, TeardownRemovesEverything) {
    LogCapture log;
    // Torn down in the opposite order to setup. The info messages below must come in this order.
    run_coroutine(io_, tenth_.teardown());
    run_coroutine(io_, first_.teardown());
    EXPECT_FALSE(first_.netns().has_value());
    EXPECT_TRUE(files_in("/run/netns").empty());
    EXPECT_EQ(link_names(), (Lines{"lo"}));
    EXPECT_TRUE(run_ip({"route", "show", "table", "1001"}).empty());
    EXPECT_TRUE(run_ip({"-6", "route", "show", "table", "1010"}).empty());
    // The 3 IPv4 and 2 IPv6 rules left are the ones listed before setup added its own.
    EXPECT_EQ(lines(run_ip({"rule"})).size(), 3u);
    EXPECT_EQ(lines(run_ip({"-6", "rule"})).size(), 2u);

    std::vector<std::string> info;
    for (const auto& record : log.take()) {
        EXPECT_EQ(record.target, "tarnwick_core::networking");
        if (record.level == log::Level::Info) {
            info.push_back(record.message);
        } else {
            // Teardown logs nothing above info and nothing below debug.
            EXPECT_EQ(record.level, log::Level::Debug) << record.message;
        }
    }
    EXPECT_EQ(info, (Lines{"app=beta namespace twns-10 removed", "app=alpha namespace twns-1 removed"}));

    // A torn-down network sets up again.
    run_coroutine(io_, first_.setup());
    EXPECT_EQ(link_names(), (Lines{"lo", "twh1"}));
}

// Every step says what it did, at debug, under the networking target; the end says so at info.
TEST(NamespaceSetupLogTest, TellsEachStep) {
    boost::asio::io_context io;
    NamespaceNetwork network(app("zeta", 2), NetlinkHandle::open(io.get_executor()));
    LogCapture log;
    run_coroutine(io, network.setup());
    Lines messages;
    for (const auto& record : log.take()) {
        EXPECT_EQ(record.target, "tarnwick_core::networking");
        EXPECT_EQ(record.level, record.message.ends_with("is ready") ? log::Level::Info : log::Level::Debug)
            << record.message;
        messages.push_back(record.message);
    }
    EXPECT_EQ(messages,
              (Lines{"app=zeta setting up namespace twns-2",
                     "app=zeta cannot query host veth twh2: cannot query link twh2: No such device (os error 19)",
                     "app=zeta created veth host=twh2 namespace=twn2",
                     "app=zeta configured host veth=twh2 ip=10.200.2.1/24 ipv6=fd00:c7:2::1/64",
                     "app=zeta configured namespace veth=twn2 ip=10.200.2.2/24 ipv6=fd00:c7:2::2/64",
                     "app=zeta installed namespace default route via 10.200.2.1",
                     "app=zeta installed namespace IPv6 default route via fd00:c7:2::1",
                     "app=zeta installed host route table=1002 via 10.200.2.2",
                     "app=zeta installed host IPv6 route table=1002 via fd00:c7:2::2",
                     "app=zeta installed fwmark rule mark=4098 table=1002 priority=10002",
                     "app=zeta installed IPv6 fwmark rule mark=4098 table=1002 priority=10002",
                     "app=zeta namespace twns-2 is ready"}));
}

}  // namespace
}  // namespace tarnwick::networking
