/*
 * Checks RoutingState, which builds per-app domain, address, network and port sets and a whitelist
 * from namespace configs and a rule-list config. It then takes DNS resolutions one at a time and
 * returns the addresses that are new to the whitelist and to each app. Helpers build the configs
 * from text. The main test runs a sequence of resolutions through one state, so each step's
 * expected deltas depend on what earlier steps recorded, and then checks the routing entries and
 * whitelist that sum up the run. Other tests cover /0 networks, encoded domain rules, the order in
 * which apps are reported, and an empty state.
 */
#include <gtest/gtest.h>

#include "dns/routing_state.hpp"
#include "dns_fixtures.hpp"

namespace tarnwick::dns {
namespace {

using config::IpCidr;
using config::NamespaceConfig;
using config::PortRule;
using netfilter::RoutingDelta;
using netfilter::RoutingEntry;
using netfilter::RoutingWhitelist;
using netfilter::WhitelistDelta;

using testing::ips;

// Each text goes through IpCidr::from_str in the given order.
std::vector<IpCidr> cidrs(std::initializer_list<std::string_view> texts) {
    std::vector<IpCidr> out;
    for (const auto text : texts) {
        out.push_back(IpCidr::from_str(text));
    }
    return out;
}

std::vector<PortRule> ports(std::initializer_list<std::string_view> texts) {
    std::vector<PortRule> out;
    for (const auto text : texts) {
        out.push_back(PortRule::from_str(text));
    }
    return out;
}

// slot is stored as the config's index, which the state reports back as the app's slot.
NamespaceConfig app(std::uint16_t slot, std::vector<std::string> domains, std::vector<IpAddress> addresses,
                    std::vector<IpCidr> networks, std::vector<PortRule> port_rules = {}) {
    NamespaceConfig config;
    config.name = "app" + std::to_string(slot);
    config.command = "/bin/true";
    config.domains = std::move(domains);
    config.ips = std::move(addresses);
    config.cidrs = std::move(networks);
    config.ports = std::move(port_rules);
    config.index = slot;
    return config;
}

// The blank domain rule is dropped and the other two are lowercased and lose any final dot, as the
// first test checks. The addresses and networks hold one of each family.
config::RuleListConfig whitelist() {
    return {.domains = {"Safe.Example.", "  ", "*.cdn.test"},
            .ips = ips({"203.0.113.5", "2001:db8:ffff::5"}),
            .cidrs = cidrs({"2001:db8:eeee::/48", "198.51.100.0/24"}),
            .ports = ports({"tcp/443", "udp/53"})};
}

std::vector<NamespaceConfig> apps() {
    // App 1 gives video.test twice in different case, along with a blank rule, so the build can be
    // seen dropping blank rules but keeping repeats. App 7 has no rules at all.
    return {
        app(1, {"Video.Test.", "*.stream.test", " \t", "cdn.test", "video.test"}, ips({"192.0.2.50", "192.0.2.9"}), {},
            ports({"udp/3478-3481", "tcp/80"})),
        app(2, {"video.test"}, ips({"2001:db8:1::50"}), cidrs({"10.0.0.0/8", "198.51.0.0/16"})),
        app(7, {}, {}, {}),
    };
}

TEST(RoutingState, BuiltFromTheConfiguration) {
    const RoutingState state(apps(), whitelist());
    EXPECT_EQ(state.whitelist_domains(), (std::vector<std::string>{"safe.example", "*.cdn.test"}));
    EXPECT_EQ(state.whitelist_ipv4(), AddressSet({IpAddress::from_str("203.0.113.5")}));
    EXPECT_EQ(state.whitelist_ipv6(), AddressSet({IpAddress::from_str("2001:db8:ffff::5")}));
    EXPECT_EQ(state.whitelist_ports(), ports({"tcp/443", "udp/53"}));
    ASSERT_EQ(state.apps().size(), 3u);
    const auto& first = state.apps()[0];
    EXPECT_EQ(first.domains, (std::vector<std::string>{"video.test", "*.stream.test", "cdn.test", "video.test"}));
    EXPECT_EQ(first.slot, 1);
    EXPECT_EQ(first.ports, ports({"udp/3478-3481", "tcp/80"}));
    // Learned addresses start empty; static addresses sit in separate sets, such as ipv6 below.
    EXPECT_TRUE(first.resolved_ipv4.empty());
    EXPECT_EQ(state.apps()[1].ipv6, AddressSet({IpAddress::from_str("2001:db8:1::50")}));
    EXPECT_EQ(state.apps()[2].slot, 7);

    // Networks: IPv4 before IPv6, then by address, then by prefix length.
    const std::vector<NamespaceConfig> one = {
        app(1, {}, {}, cidrs({"2001:db8::/32", "10.0.0.0/16", "10.0.0.0/8", "9.0.0.0/8", "::/0", "0.0.0.0/0"}))};
    // An empty whitelist is enough here; the networks are sorted whatever their order in the
    // config.
    const RoutingState mixed(one, {});
    EXPECT_EQ(std::vector<IpCidr>(mixed.apps()[0].cidrs.begin(), mixed.apps()[0].cidrs.end()),
              cidrs({"0.0.0.0/0", "9.0.0.0/8", "10.0.0.0/8", "10.0.0.0/16", "::/0", "2001:db8::/32"}));
}

TEST(RoutingState, AppliesResolutionsInTurn) {
    // Each step pairs one resolution with the whitelist delta and the route deltas it must
    // produce. An app that learns nothing gets no route delta.
    struct Step {
        std::string_view name;
        DnsResolution resolution;
        WhitelistDelta whitelist;
        std::vector<RoutingDelta> routes;
    };
    // A name that matches a whitelist domain sends its new addresses, static whitelist ones
    // included, to the whitelist and none to apps. Otherwise an app is tied when one of its
    // domains matches the name, or when an answer address is one of its static addresses or lies
    // in one of its networks. A tied app then learns, once each and in answer order, every address
    // it has not learned before and that is not whitelisted statically, by network, or by an
    // earlier whitelist answer.
    const Step steps[] = {
        {"a whitelist domain wins over app domains",
         {"edge.cdn.test", ips({"192.0.2.1", "192.0.2.2"}), ips({"2001:db8::1"})},
         {ips({"192.0.2.1", "192.0.2.2"}), ips({"2001:db8::1"})},
         {}},
        {"the same answer again brings nothing",
         {"edge.cdn.test", ips({"192.0.2.2", "192.0.2.1"}), ips({"2001:db8::1"})},
         {},
         {}},
        {"a whitelist match also records statically whitelisted addresses",
         {"safe.example", ips({"203.0.113.5", "192.0.2.3"}), {}},
         {ips({"203.0.113.5", "192.0.2.3"}), {}},
         {}},
        {"two apps share the name; whitelisted addresses are skipped",
         {"video.test", ips({"192.0.2.1", "192.0.2.4", "203.0.113.5", "198.51.100.7", "192.0.2.4"}),
          ips({"2001:db8:eeee::1", "2001:db8::4", "2001:db8::1", "2001:db8:ffff::5"})},
         {},
         {{{ips({"192.0.2.4"}), ips({"2001:db8::4"})}, 1}, {{ips({"192.0.2.4"}), ips({"2001:db8::4"})}, 2}}},
        {"the same answer again brings nothing", {"video.test", ips({"192.0.2.4"}), ips({"2001:db8::4"})}, {}, {}},
        {"a static address ties the app, which learns every address in the given order",
         {"unrelated.test", ips({"192.0.2.60", "192.0.2.50"}), {}},
         {},
         {{{ips({"192.0.2.60", "192.0.2.50"}), {}}, 1}}},
        {"a network ties the app", {"other.test", ips({"10.1.2.3"}), {}}, {}, {{{ips({"10.1.2.3"}), {}}, 2}}},
        {"a whitelisted address still ties an app through its network but is not learned",
         {"fourth.test", ips({"198.51.100.9", "192.0.2.77"}), {}},
         {},
         {{{ips({"192.0.2.77"}), {}}, 2}}},
        {"a static IPv6 address ties the app",
         {"v6.test", {}, ips({"2001:db8:1::51", "2001:db8:1::50"})},
         {},
         {{{{}, ips({"2001:db8:1::51", "2001:db8:1::50"})}, 2}}},
        {"a wildcard reaches below its base",
         {"live.stream.test", ips({"192.0.2.8"}), {}},
         {},
         {{{ips({"192.0.2.8"}), {}}, 1}}},
        {"but not the base itself", {"stream.test", ips({"192.0.2.88"}), {}}, {}, {}},
        {"a name tied to nobody", {"nobody.test", ips({"192.0.2.200"}), ips({"2001:db8::200"})}, {}, {}},
        {"an app tied only by whitelisted addresses learns nothing",
         {"fifth.test", ips({"198.51.100.10"}), {}},
         {},
         {}},
    };
    // One state runs through every step, so a repeated answer yields empty deltas: only addresses
    // not recorded before are reported.
    RoutingState state(apps(), whitelist());
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        const auto deltas = state.apply_resolution(step.resolution);
        EXPECT_EQ(deltas.whitelist, step.whitelist);
        EXPECT_EQ(deltas.routes, step.routes);
    }

    // Static and learned addresses merge in numeric order, each once (192.0.2.50 is both).
    const std::vector<RoutingEntry> entries = {
        {{ips({"192.0.2.4", "192.0.2.8", "192.0.2.9", "192.0.2.50", "192.0.2.60"}),
          {},
          ips({"2001:db8::4"}),
          {},
          ports({"udp/3478-3481", "tcp/80"})},
         1},
        {{ips({"10.1.2.3", "192.0.2.4", "192.0.2.77"}),
          cidrs({"10.0.0.0/8", "198.51.0.0/16"}),
          ips({"2001:db8::4", "2001:db8:1::50", "2001:db8:1::51"}),
          {},
          {}},
         2},
        {{}, 7},
    };
    // Each entry holds IPv4 addresses, IPv4 networks, IPv6 addresses, IPv6 networks and ports,
    // keyed by slot. An app with nothing, like slot 7, still gets an entry.
    EXPECT_EQ(state.to_routing_entries(), entries);
    const RoutingWhitelist expected_whitelist = {ips({"192.0.2.1", "192.0.2.2", "192.0.2.3", "203.0.113.5"}),
                                                 cidrs({"198.51.100.0/24"}), ips({"2001:db8::1", "2001:db8:ffff::5"}),
                                                 cidrs({"2001:db8:eeee::/48"}), ports({"tcp/443", "udp/53"})};
    EXPECT_EQ(state.to_routing_whitelist(), expected_whitelist);
}

// A /0 network contains every address of its own family only, so app 3 is tied by any IPv4 address
// and app 4 by any IPv6 address.
TEST(RoutingState, PrefixZeroTiesEveryAddressOfItsFamily) {
    const std::vector<NamespaceConfig> two = {app(3, {}, {}, cidrs({"0.0.0.0/0"})), app(4, {}, {}, cidrs({"::/0"}))};
    RoutingState state(two, {});
    EXPECT_EQ(state.apply_resolution({"a.test", ips({"203.0.113.1"}), {}}).routes,
              (std::vector<RoutingDelta>{{{ips({"203.0.113.1"}), {}}, 3}}));
    EXPECT_EQ(state.apply_resolution({"b.test", {}, ips({"2001:db8::9"})}).routes,
              (std::vector<RoutingDelta>{{{{}, ips({"2001:db8::9"})}, 4}}));
    // An answer with both families ties both apps, and each learns both families.
    EXPECT_EQ(state.apply_resolution({"c.test", ips({"203.0.113.2"}), ips({"2001:db8::a"})}).routes,
              (std::vector<RoutingDelta>{{{ips({"203.0.113.2"}), ips({"2001:db8::a"})}, 3},
                                         {{ips({"203.0.113.2"}), ips({"2001:db8::a"})}, 4}}));
}

// Domain rules in xn-- form are decoded when the state is built, whatever their letter case and
// with any final dot removed, so resolved names in Unicode form match them; a wildcard keeps its
// star in front of the decoded labels.
TEST(RoutingState, AceRulesMatchDecodedNames) {
    const std::vector<NamespaceConfig> two = {app(1, {"XN--BCHER-KVA.de."}, {}, {}), app(2, {"*.xn--p1ai"}, {}, {})};
    RoutingState state(two, {.domains = {"xn--e1afmkfd.xn--p1ai"}});
    EXPECT_EQ(state.apps()[0].domains, std::vector<std::string>{"b\xc3\xbc"
                                                                "cher.de"});
    EXPECT_EQ(state
                  .apply_resolution({"www.b\xc3\xbc"
                                     "cher.de",
                                     ips({"192.0.2.1"}),
                                     {}})
                  .routes,
              (std::vector<RoutingDelta>{{{ips({"192.0.2.1"}), {}}, 1}}));
    EXPECT_EQ(state.apply_resolution({"shop.\xd1\x80\xd1\x84", ips({"192.0.2.2"}), {}}).routes,
              (std::vector<RoutingDelta>{{{ips({"192.0.2.2"}), {}}, 2}}));
    // The whitelist's rule is decoded too: "пример.рф" goes to the whitelist, not to app 2.
    const auto whitelisted = state.apply_resolution(
        {"\xd0\xbf\xd1\x80\xd0\xb8\xd0\xbc\xd0\xb5\xd1\x80.\xd1\x80\xd1\x84", ips({"192.0.2.3"}), {}});
    EXPECT_EQ(whitelisted.whitelist, (WhitelistDelta{ips({"192.0.2.3"}), {}}));
    EXPECT_TRUE(whitelisted.routes.empty());
}

TEST(RoutingState, AppsTiedInDifferentWaysLearnInAppOrder) {
    // Slot 9 by its domain, slot 5 by its network, slot 8 by a static address, slot 6 by nothing.
    const std::vector<NamespaceConfig> four = {app(9, {"*.test"}, {}, {}), app(5, {}, {}, cidrs({"192.0.2.0/24"})),
                                               app(6, {"other.test"}, {}, {}), app(8, {}, ips({"2001:db8::8"}), {})};
    RoutingState state(four, {});
    const auto deltas = state.apply_resolution({"a.test", ips({"192.0.2.1"}), ips({"2001:db8::8"})});
    // The deltas follow the config order 9, 5, 8 rather than slot order, however each app was
    // tied, and slot 6 is absent because nothing tied it.
    EXPECT_EQ(deltas.routes, (std::vector<RoutingDelta>{{{ips({"192.0.2.1"}), ips({"2001:db8::8"})}, 9},
                                                        {{ips({"192.0.2.1"}), ips({"2001:db8::8"})}, 5},
                                                        {{ips({"192.0.2.1"}), ips({"2001:db8::8"})}, 8}}));
}

// A default state has no apps and no whitelist, so a resolution ties nothing and adds nothing to
// the whitelist.
TEST(RoutingState, EmptyStateHasNoEntries) {
    RoutingState state;
    EXPECT_TRUE(state.to_routing_entries().empty());
    EXPECT_EQ(state.to_routing_whitelist(), RoutingWhitelist{});
    const auto deltas = state.apply_resolution({"a.test", ips({"192.0.2.1"}), {}});
    EXPECT_EQ(deltas.whitelist, WhitelistDelta{});
    EXPECT_TRUE(deltas.routes.empty());
}

}  // namespace
}  // namespace tarnwick::dns
