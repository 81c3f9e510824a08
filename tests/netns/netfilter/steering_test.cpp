// The mark table and the NAT tables at work. The sandbox is the host; beside the app's namespace
// twns-1 it gets a "wan" namespace, where its default routes lead, and a "lan" namespace behind the
// gateway interface. twns-1 and wan carry the same target addresses and listen on the same ports,
// so where a connection or datagram arrives shows which way the host sent it.
#include <gtest/gtest.h>

#include "async/process_signals.hpp"
#include "async/runtime.hpp"
#include "config/config.hpp"
#include "netfilter/iptables_compat.hpp"
#include "netfilter/nft_manager.hpp"
#include "netns/networking/netlink_test_support.hpp"
#include "networking/namespace_network.hpp"
#include "packet_filter_support.hpp"
#include "traffic_probe.hpp"

namespace tarnwick::netfilter {
namespace {

using networking::NamedNamespace;
using networking::NamespaceNetwork;
using networking::NetlinkHandle;
using networking::testing::run_ip;

using namespace tarnwick::netfilter::testing;

// Shorthand so the target and probe tables below can stay in text form.
IpAddress ip(std::string_view text) { return IpAddress::from_str(text); }

// Only the name and the slot are filled in; slot 1, used for network_ below, is why the namespace
// the tests address is twns-1.
config::NamespaceConfig app(const char* name, std::uint16_t slot) {
    config::NamespaceConfig config;
    config.name = name;
    config.index = slot;
    return config;
}

constexpr std::uint16_t kPlainPort = 7000;
constexpr std::uint16_t kRoutedPort = 8443;       // the app's port rule, any protocol
constexpr std::uint16_t kWhitelistedPort = 9000;  // tcp
// Each endpoint is opened both in twns-1 and in wan, and probe finds a listener by its type and
// port, so every type and port a probe uses must appear here; there is no UDP listener on 9000.
const std::vector<Endpoint> kEndpoints = {{SOCK_STREAM, kPlainPort},
                                          {SOCK_DGRAM, kPlainPort},
                                          {SOCK_STREAM, kRoutedPort},
                                          {SOCK_DGRAM, kRoutedPort},
                                          {SOCK_STREAM, kWhitelistedPort}};

// On the loopback of both twns-1 and wan.
const char* const kTargets[] = {"192.0.2.10/32",      "192.0.2.20/32",     "192.0.2.30/32",       "203.0.113.5/32",
                                "203.0.113.9/32",     "203.0.113.10/32",   "2001:db8:10::10/128", "2001:db8:20::5/128",
                                "2001:db8:20::9/128", "2001:db8:30::1/128"};

RoutingEntry app_routes() {
    return {{.ipv4 = {ip("192.0.2.10")},
             .ipv4_nets = {{ip("203.0.113.0"), 24}},
             .ipv6 = {ip("2001:db8:10::10")},
             .ipv6_nets = {{ip("2001:db8:20::"), 48}},
             .ports = {config::PortRule::from_str("any/8443")}},
            1};
}

RoutingWhitelist whitelist() {
    return {
        .ipv4 = {ip("203.0.113.9")}, .ipv6 = {ip("2001:db8:20::9")}, .ports = {config::PortRule::from_str("tcp/9000")}};
}

// A namespace joined to the host by a veth pair, `host_side` on the host, with an IPv4 /25 and an
// IPv6 /64 on the link and a default route inside towards the host.
struct Neighbour {
    struct Addresses {
        std::string host_ipv4, inside_ipv4, host_ipv6, inside_ipv6;
    };

    // The namespace is created in the initializer list, so it exists before the body's first ip
    // command places the veth peer into it.
    Neighbour(const char* neighbour_name, const char* host_side, Addresses neighbour_addresses)
        : name(neighbour_name),
          netns(NamedNamespace::create(neighbour_name)),
          addresses(std::move(neighbour_addresses)) {
        // The peer is made straight inside the namespace under its name plus p, for wan that is
        // wanp, so only host_side appears on the host.
        const std::string peer = std::string(name) + "p";
        const auto& a = this->addresses;
        run_ip({"link", "add", host_side, "type", "veth", "peer", "name", peer, "netns", name});
        run_ip({"addr", "add", a.host_ipv4 + "/25", "dev", host_side});
        run_ip({"addr", "add", a.host_ipv6 + "/64", "dev", host_side, "nodad"});
        run_ip({"link", "set", host_side, "up"});
        // Loopback must be up because add_targets puts the target addresses on lo.
        run_ip({"-n", name, "link", "set", "lo", "up"});
        run_ip({"-n", name, "addr", "add", a.inside_ipv4 + "/25", "dev", peer});
        run_ip({"-n", name, "addr", "add", a.inside_ipv6 + "/64", "dev", peer, "nodad"});
        run_ip({"-n", name, "link", "set", peer, "up"});
        // Replies to the host and to LAN sources go back through the veth by these default routes.
        run_ip({"-n", name, "route", "add", "default", "via", a.host_ipv4});
        run_ip({"-n", name, "-6", "route", "add", "default", "via", a.host_ipv6});
    }

    std::string name;
    NamedNamespace netns;
    Addresses addresses;
};

// Giving twns-1 and wan identical addresses is what lets the receiving namespace, rather than
// reachability, show the host's choice.
void add_targets(const std::string& namespace_name) {
    for (const char* target : kTargets) {
        run_ip({"-n", namespace_name, "addr", "add", target, "dev", "lo", "nodad"});
    }
}

struct Probe {
    const char* what;
    const char* target;
    int type;
    std::uint16_t port;
    const char* arrives;  // "twns-1" or "wan"
};

// The first eight are marked towards twns-1, by an address or network rule on the plain port or by
// the any-protocol rule on 8443; the other six fall to the host's default route into wan.
const Probe kProbes[] = {
    {"address in dst4_1", "192.0.2.10", SOCK_STREAM, kPlainPort, "twns-1"},
    {"address in dst6_1", "2001:db8:10::10", SOCK_STREAM, kPlainPort, "twns-1"},
    {"address inside the IPv4 network rule", "203.0.113.5", SOCK_STREAM, kPlainPort, "twns-1"},
    {"address inside the IPv6 network rule", "2001:db8:20::5", SOCK_STREAM, kPlainPort, "twns-1"},
    {"datagram to an address in dst4_1", "192.0.2.10", SOCK_DGRAM, kPlainPort, "twns-1"},
    {"unlisted address on the app's port, tcp", "192.0.2.20", SOCK_STREAM, kRoutedPort, "twns-1"},
    {"unlisted address on the app's port, udp", "192.0.2.20", SOCK_DGRAM, kRoutedPort, "twns-1"},
    {"unlisted IPv6 address on the app's port", "2001:db8:30::1", SOCK_STREAM, kRoutedPort, "twns-1"},
    {"whitelisted address inside the app's network", "203.0.113.9", SOCK_STREAM, kPlainPort, "wan"},
    {"whitelisted IPv6 address inside the app's network", "2001:db8:20::9", SOCK_STREAM, kPlainPort, "wan"},
    {"whitelisted port on an address in dst4_1", "192.0.2.10", SOCK_STREAM, kWhitelistedPort, "wan"},
    {"unlisted address", "192.0.2.20", SOCK_STREAM, kPlainPort, "wan"},
    {"unlisted address, udp", "192.0.2.20", SOCK_DGRAM, kPlainPort, "wan"},
    {"unlisted IPv6 address", "2001:db8:30::1", SOCK_STREAM, kPlainPort, "wan"},
};

class SteeringTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ignore_sigpipe(); }

    void SetUp() override {
        // The app's namespace must exist before add_targets and the listeners in app_ can be
        // placed in it.
        runtime_.block_on(network_.setup());
        add_targets("twns-1");
        add_targets("wan");
        // The host's own default routes lead into wan, so anything the mark table leaves alone
        // arrives there.
        run_ip({"route", "add", "default", "via", wan_.addresses.inside_ipv4});
        run_ip({"-6", "route", "add", "default", "via", wan_.addresses.inside_ipv6});
        // Kept as a member because the masquerade test later passes the same list to
        // cleanup_iptables_compat.
        entries_ = {{network_.host_veth(), network_.ns_ipv6(), network_.ns_ipv4()}};
        runtime_.block_on(
            manager_.ensure_namespace_internet_access(entries_, gateway_, 53, runtime_.blocking_executor()));
        sync(gateway_);
        app_.emplace("twns-1", network_.netns()->fd(), kEndpoints);
    }

    void sync(const config::GatewayConfig& gateway) {
        const std::vector<RoutingEntry> routes = {app_routes()};
        runtime_.block_on(manager_.sync(routes, whitelist(), gateway));
    }

    Arrival send(int from_fd, const IpAddress& target, int type, std::uint16_t port) {
        // Both namespaces listen everywhere, so a misrouted packet reads as the other name, not a
        // timeout.
        return probe(from_fd, target, type, port, {&*app_, &wan_listeners_});
    }

    void expect_probes(int from_fd) {
        for (const auto& p : kProbes) {
            SCOPED_TRACE(p.what);
            EXPECT_EQ(send(from_fd, ip(p.target), p.type, p.port).where, p.arrives);
        }
    }

    SearchPath search_path_{kSystemPath};  // before the runtime's threads
    // Members are built in declaration order: host_ needs runtime_'s executor, network_ needs
    // host_, and wan_listeners_ needs wan_'s namespace.
    Runtime runtime_{2};
    NetlinkHandle host_ = NetlinkHandle::open(runtime_.executor());
    NamespaceNetwork network_{app("alpha", 1), host_};
    Neighbour wan_{"wan", "wan0", {"198.51.100.1", "198.51.100.2", "2001:db8:ff00::1", "2001:db8:ff00::2"}};
    Neighbour lan_{"lan", "lan0", {"198.51.100.129", "198.51.100.130", "2001:db8:ff01::1", "2001:db8:ff01::2"}};
    Listeners wan_listeners_{"wan", wan_.netns.fd(), kEndpoints};
    std::optional<Listeners> app_;  // once twns-1 exists
    NftManager manager_;
    const config::GatewayConfig gateway_{.enabled = true, .lan_ifaces = {"lan0"}, .wan_iface = "wan0"};
    std::vector<NamespaceNatEntry> entries_;
};

// -1 makes probe open its socket in the test's own namespace, the host.
TEST_F(SteeringTest, HostTrafficFollowsTheMarkTable) { expect_probes(-1); }

TEST_F(SteeringTest, LanTrafficFollowsTheMarkTableInGatewayMode) {
    expect_probes(lan_.netns.fd());
    // The LAN host's own address is seen: gateway traffic is routed, not translated.
    EXPECT_EQ(send(lan_.netns.fd(), ip("192.0.2.10"), SOCK_STREAM, kPlainPort).peer, lan_.addresses.inside_ipv4);

    // Without gateway mode the LAN's packets are never marked.
    sync({.enabled = false, .lan_ifaces = {"lan0"}});
    // With gateway mode off the LAN's packet is left to the host's default route, while the host's
    // own traffic below is still marked into twns-1.
    EXPECT_EQ(send(lan_.netns.fd(), ip("192.0.2.10"), SOCK_STREAM, kPlainPort).where, "wan");
    EXPECT_EQ(send(-1, ip("192.0.2.10"), SOCK_STREAM, kPlainPort).where, "twns-1");
}

TEST_F(SteeringTest, LearnedAddressesTakeEffectAtOnce) {
    EXPECT_EQ(send(-1, ip("192.0.2.30"), SOCK_STREAM, kPlainPort).where, "wan");
    EXPECT_EQ(send(-1, ip("203.0.113.10"), SOCK_STREAM, kPlainPort).where, "twns-1");

    const std::vector<RoutingDelta> deltas = {{{.ipv4 = {ip("192.0.2.30")}}, 1}};
    runtime_.block_on(manager_.add_route_targets(deltas));
    runtime_.block_on(manager_.add_whitelist_targets({.ipv4 = {ip("203.0.113.10")}}));
    for (const int from : {-1, lan_.netns.fd()}) {
        EXPECT_EQ(send(from, ip("192.0.2.30"), SOCK_STREAM, kPlainPort).where, "twns-1");
        EXPECT_EQ(send(from, ip("203.0.113.10"), SOCK_STREAM, kPlainPort).where, "wan");
    }

    // A new sync forgets them.
    sync(gateway_);
    // Sync rebuilds from app_routes and whitelist alone, so both addresses return to their first
    // outcome.
    EXPECT_EQ(send(-1, ip("192.0.2.30"), SOCK_STREAM, kPlainPort).where, "wan");
    EXPECT_EQ(send(-1, ip("203.0.113.10"), SOCK_STREAM, kPlainPort).where, "twns-1");
}

TEST_F(SteeringTest, AppNamespaceReachesTheWanSideThroughMasquerade) {
    // Probes start inside twns-1 and aim at wan's own veth addresses, which no rule covers.
    const int from = network_.netns()->fd();
    const struct {
        std::string target;
        // seen_as is the host's address on the wan link: masquerade rewrites the source to the
        // outgoing interface's address.
        std::string seen_as;
    } cases[] = {{wan_.addresses.inside_ipv4, wan_.addresses.host_ipv4},
                 {wan_.addresses.inside_ipv6, wan_.addresses.host_ipv6}};
    // With the iptables rules and then with the nftables tables alone.
    for (const bool with_iptables : {true, false}) {
        if (!with_iptables) {
            // Removes the iptables rules for entries_, then checks the nat POSTROUTING chain holds
            // only its policy, so the second round rests on the nftables masquerade alone.
            runtime_.block_on(cleanup_iptables_compat(entries_));
            ASSERT_EQ(iptables({"-t", "nat", "-S", "POSTROUTING"}), "-P POSTROUTING ACCEPT\n");
        }
        for (const auto& c : cases) {
            SCOPED_TRACE(fmt::format("{}, iptables {}", c.target, with_iptables));
            for (const int type : {SOCK_STREAM, SOCK_DGRAM}) {
                const auto arrival = send(from, ip(c.target), type, kPlainPort);
                EXPECT_EQ(arrival.where, "wan");
                EXPECT_EQ(arrival.peer, c.seen_as);
            }
        }
    }
}

}  // namespace
}  // namespace tarnwick::netfilter
