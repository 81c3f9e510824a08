// The writer's picture of the mark table's sets, and what of a batch it sends: no kernel needed.
#include <gtest/gtest.h>

#include "netfilter/mark_table_elements.hpp"
#include "netfilter/set_picture.hpp"

namespace tarnwick::netfilter {
namespace {

IpAddress ip(std::string_view text) { return IpAddress::from_str(text); }
config::IpCidr net(std::string_view text) { return config::IpCidr::from_str(text); }

TEST(SetPictureTest, CoversWhatTheSyncDeclaredAndWhatWasAdded) {
    const std::vector<IpAddress> addresses{ip("192.0.2.9"), ip("10.0.0.7")};
    // Overlapping and nested networks, as an administrator may configure them; one of each family.
    const std::vector<config::IpCidr> networks{net("10.0.0.0/24"),        net("10.0.0.128/25"), net("10.0.1.0/30"),
                                               net("255.255.255.254/31"), net("2001:db8::/64"), net("::/127")};
    SetPicture picture(addresses, networks);
    // Added addresses are covered exactly; the cases check that their neighbours are not.
    picture.add(ip("198.51.100.1"));
    picture.add(ip("2001:db8:1::ffff:ffff"));

    const struct {
        const char* address;
        bool covered;
    } cases[] = {
        {"192.0.2.9", true},
        {"192.0.2.10", false},
        {"10.0.0.0", true},
        {"10.0.0.255", true},
        {"10.0.1.3", true},
        {"10.0.1.4", false},
        {"9.255.255.255", false},
        {"255.255.255.255", true},
        {"255.255.255.253", false},
        {"0.0.0.0", false},
        {"::", true},
        {"::1", true},
        {"::2", false},
        {"2001:db8::ffff", true},
        {"2001:db8:0:1::", false},
        {"198.51.100.1", true},
        {"198.51.100.2", false},
        {"2001:db8:1::ffff:ffff", true},
        {"::ffff:10.0.0.1", false},  // an IPv4-mapped address is an IPv6 one: no IPv4 range covers it
    };
    for (const auto& one : cases) {
        // Streaming the address labels each failure, since every case goes through one assertion.
        EXPECT_EQ(picture.covers(ip(one.address)), one.covered) << one.address;
    }
}

TEST(SetPictureTest, TheLastAddressOfANetwork) {
    EXPECT_EQ(last_address(net("10.1.0.0/26")), ip("10.1.0.63"));
    EXPECT_EQ(last_address(net("0.0.0.0/0")), ip("255.255.255.255"));
    EXPECT_EQ(last_address(net("192.0.2.7/32")), ip("192.0.2.7"));
    EXPECT_EQ(last_address(net("2001:db8::/33")), ip("2001:db8:7fff:ffff:ffff:ffff:ffff:ffff"));
    EXPECT_EQ(last_address(net("::/0")), ip("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"));
}

// Renders each target as "set: addresses" in plan order. A target whose slot tests false is
// labelled as the whitelist.
std::vector<std::string> plan_text(const ElementPlan& plan) {
    std::vector<std::string> out;
    for (const auto& target : plan.targets) {
        std::string line = target.set + (target.slot ? "" : " (whitelist)") + ":";
        for (const auto& address : target.addresses) {
            line += " " + address.to_string();
        }
        out.push_back(line);
    }
    return out;
}

TEST(MarkTableElementsTest, APlanSendsWhatTheSetsDoNotHoldOnceEach) {
    RoutingEntry first;
    first.slot = 1;
    first.ipv4 = {ip("192.0.2.10")};
    first.ipv4_nets = {net("10.1.0.0/26")};
    RoutingEntry second;
    second.slot = 2;
    RoutingWhitelist whitelist;
    whitelist.ipv6_nets = {net("2001:db8:ff::/48")};
    const std::vector<RoutingEntry> entries{first, second};
    MarkTableElements elements;
    // The last argument tells whether the sync succeeded; only then is the picture declared anew.
    elements.synced("tarnwick", entries, whitelist, true);

    const std::vector<RoutingDelta> routes{
        {{{ip("10.1.0.5"), ip("192.0.2.10"), ip("192.0.2.77"), ip("192.0.2.77")}, {ip("2001:db8::1")}}, 1},
        {{{ip("10.1.0.5")}, {}}, 2},
        {{{ip("10.1.0.6")}, {}}, 1},  // all inside the first app's network: nothing for dst4_1
    };
    const WhitelistDelta listed{{ip("198.51.100.7")}, {ip("2001:db8:ff::9"), ip("2001:db8:fe::9")}};
    EXPECT_EQ(
        plan_text(elements.plan(listed, routes)),
        (std::vector<std::string>{"whitelist4 (whitelist): 198.51.100.7", "whitelist6 (whitelist): 2001:db8:fe::9",
                                  "dst4_1: 192.0.2.77", "dst6_1: 2001:db8::1", "dst4_2: 10.1.0.5"}));

    // A failed sync keeps the picture: the kernel kept its sets.
    elements.synced("tarnwick", {}, {}, false);
    // Three targets again, as in the first plan: the failed sync reset nothing, and plan() itself
    // did not record the addresses it sent as held.
    EXPECT_TRUE(elements.plan({}, routes).targets.size() == 3);
    // A sync that succeeded declares anew.
    elements.synced("tarnwick", {}, {}, true);
    EXPECT_EQ(plan_text(elements.plan({}, std::span(routes).first(1))),
              (std::vector<std::string>{"dst4_1: 10.1.0.5 192.0.2.10 192.0.2.77", "dst6_1: 2001:db8::1"}));
}

}  // namespace
}  // namespace tarnwick::netfilter
