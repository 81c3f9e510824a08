/*
 * Checks DomainRuleIndex and NetworkIndex against plain scans over the same rules. Each rule or
 * network is added with a holder id, and the ids an index reports for a query must equal, as a
 * sorted set without repeats, the ids whose rules domain_matches or IpCidr::contains accepts.
 * Holders share ids, so an index may report a holder more than once but must not miss or add one.
 * any_match and contains must agree with whether the scan found anything.
 */
#include <algorithm>
#include <gtest/gtest.h>
#include <random>

#include "dns/domain_match.hpp"
#include "dns/routing_state_index.hpp"

namespace tarnwick::dns {
namespace {

using config::IpCidr;

// Sorts and removes repeats, so neither report order nor a holder reached through several rules
// affects the comparison.
std::vector<std::uint32_t> sorted_once(std::vector<std::uint32_t> ids) {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

// The index must find exactly the holders whose rules `domain_matches` accepts, odd rules included.
TEST(DomainRuleIndex, FindsWhatDomainMatchesAccepts) {
    // The rules include odd forms on purpose: empty text, a bare star, a star after a bare dot,
    // stars in inner labels, a leading dot, a final dot, doubled dots, and one rule given twice.
    const std::vector<std::string> rules = {
        "example.com",
        "*.example.com",
        "a.example.com",
        "*.a.example.com",
        "com",
        "*.",
        "*",
        "*.*.example.com",
        ".example.com",
        "b\xc3\xbc"
        "cher.de",
        "*.de",
        "example.com.",
        "x..y",
        "*.y",
        "",
        "*.*",
        "a",
        "example.com",
    };
    const std::vector<std::string> names = {
        "example.com",
        "a.example.com",
        "b.a.example.com",
        "badexample.com",
        "com",
        "",
        ".",
        "*",
        "a.*",
        "x.*.example.com",
        "*.example.com",
        ".example.com",
        "x.example.com.",
        "www.b\xc3\xbc"
        "cher.de",
        "de",
        "x..y",
        "q.x..y",
        "..y",
        "a",
        "example.com.",
        "a.b.c.d.e.example.com",
    };
    DomainRuleIndex index;
    for (std::uint32_t id = 0; id < rules.size(); ++id) {
        index.add(rules[id], id % 7);  // holders share rules, and one holder has several
    }
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        std::vector<std::uint32_t> expected;
        for (std::uint32_t id = 0; id < rules.size(); ++id) {
            if (domain_matches(name, rules[id])) {
                expected.push_back(id % 7);
            }
        }
        std::vector<std::uint32_t> found;
        index.for_each_match(name, [&](std::uint32_t id) { found.push_back(id); });
        EXPECT_EQ(sorted_once(found), sorted_once(expected));
        EXPECT_EQ(index.any_match(name), !expected.empty());
    }
    // An empty index matches nothing.
    EXPECT_FALSE(DomainRuleIndex{}.any_match("example.com"));
}

// Random networks of every prefix length against random addresses near them.
TEST(NetworkIndex, FindsTheNetworksThatContainAnAddress) {
    // A fixed seed gives the same networks and addresses on every run.
    std::mt19937 random(15);
    const auto address_of = [&](bool v4) {
        std::array<std::uint8_t, 16> bytes{};
        for (auto& byte : bytes) {
            byte = static_cast<std::uint8_t>(random() % 4);  // few values, so networks overlap
        }
        // Only the first four random bytes are used for an IPv4 address.
        return v4 ? IpAddress::v4({bytes[0], bytes[1], bytes[2], bytes[3]}) : IpAddress::v6(bytes);
    };
    std::vector<IpCidr> networks;
    for (int i = 0; i < 400; ++i) {
        const bool v4 = i % 2 == 0;
        // Prefix lengths run from 0 up to the family's full width, 32 or 128, so both whole-family
        // and single-address networks occur.
        const auto prefix = static_cast<std::uint8_t>(random() % (v4 ? 33 : 129));
        networks.push_back({address_of(v4).masked(prefix), prefix});
    }
    NetworkIndex index;
    for (std::uint32_t id = 0; id < networks.size(); ++id) {
        // Three networks share each holder id, so a holder can contain an address through several
        // networks.
        index.add(networks[id], id / 3);
    }
    for (int i = 0; i < 400; ++i) {
        // Addresses alternate families as the networks do, so each family is queried.
        const auto address = address_of(i % 2 == 0);
        std::vector<std::uint32_t> expected;
        for (std::uint32_t id = 0; id < networks.size(); ++id) {
            if (networks[id].contains(address)) {
                expected.push_back(id / 3);
            }
        }
        std::vector<std::uint32_t> found;
        index.for_each_containing(address, [&](std::uint32_t id) { found.push_back(id); });
        ASSERT_EQ(sorted_once(found), sorted_once(expected)) << address.to_string();
        EXPECT_EQ(index.contains(address), !expected.empty());
    }
}

TEST(NetworkIndex, PrefixZeroAndFamilies) {
    NetworkIndex index;
    // The IPv4 /0 network holds every IPv4 address, while the IPv6 /32 holds only addresses whose
    // first 32 bits are 2001:db8, so 2001:db9::1 falls outside.
    index.add(IpCidr::from_str("0.0.0.0/0"), 1);
    index.add(IpCidr::from_str("2001:db8::/32"), 2);
    EXPECT_TRUE(index.contains(IpAddress::from_str("203.0.113.1")));
    EXPECT_FALSE(index.contains(IpAddress::from_str("2001:db9::1")));
    EXPECT_TRUE(index.contains(IpAddress::from_str("2001:db8:ffff::1")));
    // An IPv4-mapped address is IPv6 and lies in no IPv4 network.
    NetworkIndex v4_only;
    v4_only.add(IpCidr::from_str("0.0.0.0/0"), 1);
    EXPECT_FALSE(v4_only.contains(IpAddress::from_str("::ffff:192.0.2.1")));
}

}  // namespace
}  // namespace tarnwick::dns
