// Learned addresses as the kernel holds them: every kind of set and address, addresses a set holds
// already, a set whose kind a failed reload would have changed, and a socket that cannot be opened.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/resource.h>

#include "netns/dns/routing_updates_fixture.hpp"

namespace tarnwick::dns {
namespace {

using namespace tarnwick::dns::testing;

// The address after `address`, in its family.
IpAddress next_address(const IpAddress& address) {
    std::array<std::uint8_t, 16> bytes{};
    const auto octets = address.octets();
    std::copy(octets.begin(), octets.end(), bytes.begin());
    for (auto i = static_cast<int>(octets.size()) - 1; i >= 0 && ++bytes[static_cast<std::size_t>(i)] == 0; --i) {
    }
    if (address.is_v4()) {
        return IpAddress::v4(std::array<std::uint8_t, 4>{bytes[0], bytes[1], bytes[2], bytes[3]});
    }
    return IpAddress::v6(bytes);
}

std::string set_flags(const std::string& set) {
    const auto listing = nlohmann::json::parse(netfilter::testing::nft({"-j", "list", "set", "inet", "tarnwick", set}));
    for (const auto& item : listing.at("nftables")) {
        if (item.contains("set")) {
            return item["set"].value("flags", nlohmann::json::array()).dump();
        }
    }
    return "";
}

// Each answer's addresses, at the edges of their families, in interval and hash sets of both
// families, route and whitelist sets: in the kernel's set and in nft's listing when the answer
// returns, their next neighbours not (a wrong encoding in an interval set opens a range).
TEST_F(RoutingUpdatesTest, AddressesOfEveryKindAreInTheirSetsWhenTheAnswerReturns) {
    const struct {
        DnsResolution answer;
        std::vector<std::string> sets4;
        std::vector<std::string> sets6;
    } cases[] = {
        {resolution("www.example.test", {ip("0.0.0.0"), ip("255.255.255.255"), ip("192.0.2.255")},
                    {ip("::"), ip("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"), ip("2001:db8::ffff:ffff"),
                     ip("::ffff:192.0.2.1")}),
         {"dst4_1"},
         {"dst6_1"}},  // interval sets
        {resolution("api.shared.test", {ip("0.0.0.0"), ip("255.255.255.255"), ip("198.18.0.255")},
                    {ip("::"), ip("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"), ip("2001:db8::ffff:ffff"),
                     ip("::ffff:192.0.2.1")}),
         {"dst4_2"},
         {"dst6_2"}},  // hash sets (and the first app's interval sets again)
        {resolution("cdn.safe.test", {ip("0.0.0.0"), ip("255.255.255.255"), ip("203.0.113.255")},
                    {ip("::"), ip("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"), ip("2001:db8::ffff:ffff"),
                     ip("::ffff:192.0.2.3")}),
         {"whitelist4"},
         {"whitelist6"}},  // the whitelist's interval sets
    };
    for (const auto& one : cases) {
        SCOPED_TRACE(one.answer.domain);
        const LogCapture capture(log::Level::Warn);
        EXPECT_TRUE(apply(one.answer));
        EXPECT_TRUE(capture.records().empty());
        const auto check = [](const std::vector<std::string>& sets, const std::vector<IpAddress>& addresses) {
            for (const auto& set : sets) {
                for (const auto& address : addresses) {
                    SCOPED_TRACE(set + " " + address.to_string());
                    EXPECT_TRUE(kernel_holds(set, address));
                    EXPECT_TRUE(listing_holds(set, address));
                    const auto after = next_address(address);
                    if (after > address) {
                        EXPECT_FALSE(kernel_holds(set, after)) << after.to_string();
                    }
                }
            }
        };
        check(one.sets4, one.answer.ipv4);
        check(one.sets6, one.answer.ipv6);
    }
    EXPECT_TRUE(ruleset_parses());
}

TEST_F(RoutingUpdatesTest, FiveThousandIpv6AddressesInOneBatchEnterAnIntervalSet) {
    std::vector<IpAddress> addresses;
    for (std::uint32_t i = 0; i < 5000; ++i) {
        std::array<std::uint8_t, 16> bytes{0x20, 0x01, 0x0d, 0xb8, 0, 3};
        bytes[14] = static_cast<std::uint8_t>((2 * i) >> 8);
        bytes[15] = static_cast<std::uint8_t>(2 * i);
        addresses.push_back(IpAddress::v6(bytes));
    }
    const LogCapture capture(log::Level::Debug);
    EXPECT_TRUE(apply(resolution("bulk.example.test", {}, addresses)));
    EXPECT_EQ(messages(capture, log::Level::Debug, log::target::networking),
              std::vector<std::string>{"incrementally adding nft route targets for 1 route set(s)"});
    for (const auto index : {0u, 1u, 2499u, 4998u, 4999u}) {
        EXPECT_TRUE(kernel_holds("dst6_1", addresses[index])) << addresses[index].to_string();
        EXPECT_TRUE(listing_holds("dst6_1", addresses[index])) << addresses[index].to_string();
        EXPECT_FALSE(kernel_holds("dst6_1", next_address(addresses[index])));
    }
    EXPECT_TRUE(ruleset_parses());
}

// An address inside the set's own network or already among its elements is answered as written,
// without a failure and without touching the set. One inside a range added from outside (which the
// writer's picture does not know) is refused with the batch, then found in the set when tried alone.
TEST_F(RoutingUpdatesTest, AnAddressTheSetHoldsAlreadyIsAnsweredWithoutAFailure) {
    const auto listed = [](const std::string& set) {
        return netfilter::testing::nft({"-j", "list", "set", "inet", "tarnwick", set});
    };
    const std::string dst4_before = listed("dst4_1");
    const std::string dst6_before = listed("dst6_1");
    const std::string whitelist_before = listed("whitelist4");
    const LogCapture capture(log::Level::Warn);
    EXPECT_TRUE(apply(resolution("other.test", {ip("10.1.0.5")})));  // tied to the first app by its network
    EXPECT_TRUE(apply(resolution("www.example.test", {ip("192.0.2.10"), ip("10.1.0.63")}, {ip("2001:db8:1::5")})));
    EXPECT_TRUE(apply(resolution("www.safe.test", {ip("198.51.100.1")})));
    EXPECT_EQ(listed("dst4_1"), dst4_before);
    EXPECT_EQ(listed("dst6_1"), dst6_before);
    EXPECT_EQ(listed("whitelist4"), whitelist_before);

    netfilter::testing::nft({"add", "element", "inet", "tarnwick", "dst4_1", "{ 203.0.113.0/28 }"});
    EXPECT_TRUE(apply(resolution("www.example.test", {ip("203.0.113.5"), ip("203.0.113.100")})));
    EXPECT_TRUE(kernel_holds("dst4_1", ip("203.0.113.5")));
    EXPECT_TRUE(kernel_holds("dst4_1", ip("203.0.113.100")));
    EXPECT_TRUE(capture.records().empty());
    EXPECT_TRUE(ruleset_parses());
}

TEST_F(RoutingUpdatesTest, TheSameAddressFromTwoAppsAndFromTwoAnswersInOneBatchIsSentOncePerSet) {
    const LogCapture capture(log::Level::Trace);
    pool_.close();
    auto head = begin(resolution("head.example.test", {ip("192.0.2.40")}));
    wait_for_message(capture, "incrementally adding nft route targets for 1 route set(s)");
    auto own = begin(resolution("www.example.test", {ip("192.0.2.41")}));
    auto both = begin(resolution("api.shared.test", {ip("192.0.2.41")}));  // the first app's is pending
    pool_.open();

    EXPECT_TRUE(finish(std::move(head)).script_applied);
    const auto first = finish(std::move(own));
    const auto second = finish(std::move(both));
    EXPECT_TRUE(first.script_applied && !first.failure);
    EXPECT_TRUE(second.script_applied && !second.failure);  // new to the second app
    EXPECT_TRUE(kernel_holds("dst4_1", ip("192.0.2.41")));
    EXPECT_TRUE(kernel_holds("dst4_2", ip("192.0.2.41")));
    const auto traces = messages(capture, log::Level::Trace, log::target::networking);
    ASSERT_EQ(traces.size(), 2u);
    EXPECT_EQ(traces[1],
              "applying nft script:\nadd element inet tarnwick dst4_1 { 192.0.2.41 }\n"
              "add element inet tarnwick dst4_2 { 192.0.2.41 }\n");
}

// A reload that would have made the first app's IPv4 set a hash set and the second app's an
// interval set fails; the kernel keeps the old kinds, and learned addresses are encoded for them.
TEST_F(RoutingUpdatesTest, AfterAFailedReloadThatWouldChangeSetKindsAddressesFitTheKindsTheKernelHolds) {
    auto changed = apps_;
    changed[0].cidrs.clear();
    changed[1].cidrs = {config::IpCidr::from_str("10.2.0.0/24")};
    service_.gateway = {.enabled = true, .lan_ifaces = {"lan-interface-name-too-long"}};
    EXPECT_THROW(runtime_.block_on(reload(changed)), Error);
    service_.gateway = {};
    ASSERT_EQ(set_flags("dst4_1"), R"(["interval"])");
    ASSERT_EQ(set_flags("dst4_2"), "[]");

    EXPECT_TRUE(apply(resolution("www.example.test", {ip("192.0.2.60")})));
    EXPECT_TRUE(apply(resolution("x.shared.test", {ip("192.0.2.70")})));
    for (const auto* set : {"dst4_1", "dst4_2"}) {
        SCOPED_TRACE(set);
        EXPECT_TRUE(kernel_holds(set, ip("192.0.2.70")));
        EXPECT_FALSE(kernel_holds(set, ip("192.0.2.71")));
        EXPECT_FALSE(kernel_holds(set, ip("192.0.2.200")));
    }
    EXPECT_TRUE(kernel_holds("dst4_1", ip("192.0.2.60")));
    EXPECT_FALSE(kernel_holds("dst4_1", ip("192.0.2.61")));
    EXPECT_FALSE(kernel_holds("dst4_2", ip("192.0.2.60")));
    EXPECT_TRUE(ruleset_parses());
}

// The soft open-files limit of the test process, lowered until destroyed.
class NoNewDescriptors {
public:
    NoNewDescriptors() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit none = saved_;
        none.rlim_cur = 0;
        ::setrlimit(RLIMIT_NOFILE, &none);
    }
    ~NoNewDescriptors() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    NoNewDescriptors(const NoNewDescriptors&) = delete;
    NoNewDescriptors& operator=(const NoNewDescriptors&) = delete;

private:
    rlimit saved_{};
};

// The socket is opened with the first batch; an open that fails is that batch's failure, and the
// next batch opens it.
TEST_F(RoutingUpdatesTest, ASocketThatCannotBeOpenedFailsItsBatchAndTheNextBatchOpensIt) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers probe memory through a pipe before a vptr check; with no descriptor left that
    // probe fails, and a sound shared_ptr release is reported as a wrong type.
    GTEST_SKIP() << "needs descriptors the sanitizer build takes for itself";
#endif
    const auto answer = resolution("www.example.test", {ip("192.0.2.80")});
    {
        const LogCapture capture(log::Level::Warn);
        std::optional<NoNewDescriptors> limited(std::in_place);
        const bool applied = apply(answer);
        limited.reset();
        EXPECT_FALSE(applied);
        const auto warnings = messages(capture, log::Level::Warn, log::target::dns);
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings[0].rfind("sync nft before dns response failed: cannot add resolved DNS targets to nft: ", 0),
                  0u)
            << warnings[0];
        EXPECT_NE(warnings[0].find("Too many open files (os error 24)"), std::string::npos) << warnings[0];
    }
    EXPECT_FALSE(kernel_holds("dst4_1", ip("192.0.2.80")));
    EXPECT_TRUE(apply(answer));
    EXPECT_TRUE(kernel_holds("dst4_1", ip("192.0.2.80")));
}

}  // namespace
}  // namespace tarnwick::dns
