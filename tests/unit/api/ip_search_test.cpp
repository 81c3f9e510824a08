// The address search: which text is searched, and what matches it.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/error.hpp"
#include "api/ip_search.hpp"
#include "api/json_response.hpp"

namespace tarnwick::api {
namespace {

// Folds a parsed address and a refusal into one string so both can sit in a single table; every
// refusal must carry status 400.
std::string address_outcome(std::optional<std::string> query, std::optional<std::string> q) {
    try {
        return ip_search_address(IpSearchQuery{std::move(query), std::move(q)}).to_string();
    } catch (const ApiError& e) {
        EXPECT_EQ(e.status(), 400u);
        return "400 " + e.message();
    }
}

// The cases show query winning over q whenever it is present, even when empty, and the chosen text
// is parsed with no trimming. Leading zeros, a network and a bracketed IPv6 address are refused,
// while IPv6 comes back in lower case.
TEST(IpSearchAddressTest, ChosenTextParsedAsItIs) {
    const struct {
        std::optional<std::string> query;
        std::optional<std::string> q;
        std::string expected;
    } cases[] = {
        {std::nullopt, std::nullopt, "400 query parameter is required"},
        {"10.0.0.1", std::nullopt, "10.0.0.1"},
        {std::nullopt, "10.0.0.1", "10.0.0.1"},
        {"bad", "10.0.0.1", "400 invalid ip query: bad"},
        {"", "10.0.0.1", "400 invalid ip query: "},
        {" 10.0.0.1", std::nullopt, "400 invalid ip query:  10.0.0.1"},
        {"10.0.0.1 ", std::nullopt, "400 invalid ip query: 10.0.0.1 "},
        {"10.0.0.01", std::nullopt, "400 invalid ip query: 10.0.0.01"},
        {"10.0.0.0/8", std::nullopt, "400 invalid ip query: 10.0.0.0/8"},
        {"2001:DB8::1", std::nullopt, "2001:db8::1"},
        {"::ffff:10.1.2.3", std::nullopt, "::ffff:10.1.2.3"},
        {"[::1]", std::nullopt, "400 invalid ip query: [::1]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("query={} q={}", c.query.value_or("<none>"), c.q.value_or("<none>")));
        EXPECT_EQ(address_outcome(c.query, c.q), c.expected);
    }
}

// Builds an app with /bin/true as its command and parses each address and network with from_str,
// in the order given, so the list positions become the reported indexes.
config::NamespaceConfig app(std::string name, std::vector<std::string> ips, std::vector<std::string> cidrs) {
    config::NamespaceConfig out{.name = std::move(name), .command = "/bin/true"};
    for (const auto& ip : ips) {
        out.ips.push_back(IpAddress::from_str(ip));
    }
    for (const auto& cidr : cidrs) {
        out.cidrs.push_back(config::IpCidr::from_str(cidr));
    }
    return out;
}

// Renders the matches as compact JSON with ordered keys, so the expected strings also fix the key
// order and the order of the matches.
std::string search(const std::vector<config::NamespaceConfig>& apps, std::string_view address) {
    return to_compact_json(nlohmann::ordered_json(search_apps_for_address(apps, IpAddress::from_str(address))));
}

TEST(IpSearchMatchTest, IpsThenNetworksPerAppInConfigurationOrder) {
    const std::vector<config::NamespaceConfig> apps = {
        app("one", {"10.0.0.10", "10.1.2.3"}, {"192.168.0.0/16", "10.0.0.0/8"}),
        app("two", {}, {"0.0.0.0/0", "::/0"}),
        app("three", {"2001:db8::1"}, {"2001:db8::/32", "10.1.2.3/32"}),
    };
    EXPECT_EQ(search(apps, "10.1.2.3"), R"([{"app":"one","index":1,"ip":"10.1.2.3","cidr":null},)"
                                        R"({"app":"one","index":1,"ip":"10.1.2.3","cidr":"10.0.0.0/8"},)"
                                        R"({"app":"two","index":0,"ip":"10.1.2.3","cidr":"0.0.0.0/0"},)"
                                        R"({"app":"three","index":1,"ip":"10.1.2.3","cidr":"10.1.2.3/32"}])");
    // Searching with upper case finds the same entries and reports the address in lower case.
    EXPECT_EQ(search(apps, "2001:DB8::1"), R"([{"app":"two","index":1,"ip":"2001:db8::1","cidr":"::/0"},)"
                                           R"({"app":"three","index":0,"ip":"2001:db8::1","cidr":null},)"
                                           R"({"app":"three","index":0,"ip":"2001:db8::1","cidr":"2001:db8::/32"}])");
    // A mapped address is IPv6: neither 10.1.2.3 nor an IPv4 network, only the IPv6 catch-all.
    EXPECT_EQ(search(apps, "::ffff:10.1.2.3"), R"([{"app":"two","index":1,"ip":"::ffff:10.1.2.3","cidr":"::/0"}])");
    EXPECT_EQ(search(apps, "10.1.2.4"), R"([{"app":"one","index":1,"ip":"10.1.2.4","cidr":"10.0.0.0/8"},)"
                                        R"({"app":"two","index":0,"ip":"10.1.2.4","cidr":"0.0.0.0/0"}])");
    // No match gives an empty array, not null.
    EXPECT_EQ(search({apps[0]}, "172.16.0.1"), "[]");
}

}  // namespace
}  // namespace tarnwick::api
