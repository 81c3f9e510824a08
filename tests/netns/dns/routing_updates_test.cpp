// The DNS side's writes to the mark table against the real nft in the sandbox: the initial sync,
// the element scripts before each answer, reloads, failures, and many answers at once.
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "async/async_mutex.hpp"
#include "async/process_signals.hpp"
#include "async/task.hpp"
#include "common/error.hpp"
#include "dns/dns_service.hpp"
#include "netns/dns/mark_table_watch.hpp"
#include "support/log_capture.hpp"

namespace tarnwick::dns {
namespace {

using namespace tarnwick::dns::testing;
using tarnwick::testing::LogCapture;

IpAddress ip(std::string_view text) { return IpAddress::from_str(text); }
std::set<IpAddress> ips(std::initializer_list<std::string_view> texts) {
    std::set<IpAddress> out;
    for (const auto text : texts) {
        out.insert(ip(text));
    }
    return out;
}
bool holds(const std::set<IpAddress>& set, const std::set<IpAddress>& wanted) {
    return std::ranges::includes(set, wanted);
}

DnsResolution resolution(std::string domain, std::vector<IpAddress> ipv4, std::vector<IpAddress> ipv6 = {}) {
    return {std::move(domain), std::move(ipv4), std::move(ipv6)};
}

std::vector<std::string> messages(const LogCapture& capture, log::Level level, std::string_view target) {
    std::vector<std::string> out;
    for (const auto& record : capture.records()) {
        if (record.level == level && record.target == target) {
            out.push_back(record.message);
        }
    }
    return out;
}

// Two apps: the first steers example.test and the network 10.1.0.0/26, the second 192.0.2.20 and
// the IPv6 address 2001:db8::20; both steer shared.test. The whitelist keeps safe.test.
std::vector<config::NamespaceConfig> two_apps() {
    config::NamespaceConfig first{.name = "first", .domains = {"example.test", "shared.test"},
                                  .ips = {ip("192.0.2.10")}, .cidrs = {config::IpCidr::from_str("10.1.0.0/26")},
                                  .index = 1};
    config::NamespaceConfig second{.name = "second", .domains = {"shared.test"},
                                   .ips = {ip("192.0.2.20"), ip("2001:db8::20")}, .index = 2};
    return {first, second};
}

const config::RuleListConfig kWhitelist{.domains = {"safe.test"}, .ips = {ip("198.51.100.1")}};

class RoutingUpdates : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ignore_sigpipe(); }

    void SetUp() override {
        config::DnsConfig dns;
        dns.upstreams = {"127.0.0.1:53"};
        dns.cache.enabled = false;
        dns.dashboard.enabled = false;
        service_ = DnsService::create(runtime_.executor(), dns, {}, kWhitelist, apps_, {});
        runtime_.block_on(service_.sync_initial_routes());
    }
    void TearDown() override { runtime_.block_on(service_.nft.cleanup()); }

    // The answer's route_update_scheduled after the routing update.
    bool apply(std::optional<DnsResolution> resolution) {
        DnsResponseLog log{.route_update_scheduled = true};
        runtime_.block_on(service_.apply_dns_resolution_before_response(std::move(resolution), log));
        return log.route_update_scheduled;
    }

    NftWatch watch_;  // before the runtime's threads
    Runtime runtime_{4};
    std::vector<config::NamespaceConfig> apps_ = two_apps();
    DnsService service_;
};

TEST_F(RoutingUpdates, TheInitialSyncWritesEveryStaticTarget) {
    EXPECT_TRUE(holds(set_addresses("dst4_1"), ips({"192.0.2.10", "10.1.0.0", "10.1.0.63"})));
    EXPECT_FALSE(set_addresses("dst4_1").contains(ip("10.1.0.64")));
    EXPECT_EQ(set_addresses("dst4_2"), ips({"192.0.2.20"}));
    EXPECT_NE(netfilter::testing::nft({"list", "set", "inet", "tarnwick", "dst6_2"}).find("2001:db8::20"),
              std::string::npos);
    EXPECT_EQ(set_addresses("whitelist4"), ips({"198.51.100.1"}));
    EXPECT_EQ(watch_.runs(), 2);  // the table command and the script
}

TEST_F(RoutingUpdates, AnAnswerEntersTheSetBeforeTheCallReturnsAndOnlyOnce) {
    const LogCapture capture(log::Level::Debug);
    const int runs_before = watch_.runs();

    EXPECT_TRUE(apply(resolution("www.example.test", {ip("192.0.2.77")})));
    EXPECT_TRUE(set_addresses("dst4_1").contains(ip("192.0.2.77")));
    EXPECT_EQ(watch_.runs(), runs_before + 1);
    EXPECT_EQ(messages(capture, log::Level::Debug, log::target::networking),
              std::vector<std::string>{"incrementally adding nft route targets for 1 route set(s)"});
    EXPECT_EQ(messages(capture, log::Level::Debug, log::target::dns),
              std::vector<std::string>{"nft routing synced before dns response name=www.example.test "
                                       "ipv4=192.0.2.77 ipv6=-"});

    // Nothing new: no nft run, no line.
    capture.records();
    const LogCapture again(log::Level::Debug);
    EXPECT_FALSE(apply(resolution("www.example.test", {ip("192.0.2.77")})));
    EXPECT_EQ(watch_.runs(), runs_before + 1);
    EXPECT_TRUE(again.records().empty());
}

TEST_F(RoutingUpdates, AnAnswerWithoutAResolutionTakesNoLock) {
    // With the nftables lock held elsewhere, the call still returns at once.
    auto held = service_.nft_lock->try_lock();
    ASSERT_TRUE(held);
    EXPECT_FALSE(apply(std::nullopt));
}

TEST_F(RoutingUpdates, AWhitelistedNameFillsTheWhitelistSets) {
    const LogCapture capture(log::Level::Debug);

    EXPECT_TRUE(apply(resolution("cdn.safe.test", {ip("192.0.2.31"), ip("192.0.2.30")})));

    EXPECT_TRUE(holds(set_addresses("whitelist4"), ips({"192.0.2.30", "192.0.2.31"})));
    EXPECT_FALSE(set_addresses("dst4_1").contains(ip("192.0.2.30")));
    EXPECT_EQ(messages(capture, log::Level::Debug, log::target::networking),
              std::vector<std::string>{"incrementally adding nft whitelist targets ipv4=2 ipv6=0"});
    EXPECT_EQ(messages(capture, log::Level::Debug, log::target::dns),
              std::vector<std::string>{"nft whitelist synced before dns response name=cdn.safe.test "
                                       "ipv4=192.0.2.31,192.0.2.30 ipv6=-"});
}

TEST_F(RoutingUpdates, TwoAppsTiedToOneAnswerShareOneScript) {
    const LogCapture capture(log::Level::Debug);
    const int runs_before = watch_.runs();

    EXPECT_TRUE(apply(resolution("api.shared.test", {ip("192.0.2.50")}, {ip("2001:db8::50")})));

    EXPECT_EQ(watch_.runs(), runs_before + 1);
    EXPECT_TRUE(set_addresses("dst4_1").contains(ip("192.0.2.50")));
    EXPECT_TRUE(set_addresses("dst4_2").contains(ip("192.0.2.50")));
    for (const auto* set : {"dst6_1", "dst6_2"}) {
        EXPECT_NE(netfilter::testing::nft({"list", "set", "inet", "tarnwick", set}).find("2001:db8::50"),
                  std::string::npos)
            << set;
    }
    EXPECT_EQ(messages(capture, log::Level::Debug, log::target::networking),
              std::vector<std::string>{"incrementally adding nft route targets for 2 route set(s)"});
}

TEST_F(RoutingUpdates, AFailingNftIsOneWarnLineAndTheAnswerGoesOn) {
    netfilter::testing::nft({"delete", "table", "inet", "tarnwick"});
    const LogCapture capture(log::Level::Debug);

    EXPECT_FALSE(apply(resolution("www.example.test", {ip("192.0.2.88")})));

    const auto warnings = messages(capture, log::Level::Warn, log::target::dns);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].rfind("sync nft before dns response failed: cannot add resolved DNS targets to nft: "
                                "nft script failed: ",
                                0),
              0u)
        << warnings[0];
    EXPECT_TRUE(messages(capture, log::Level::Debug, log::target::dns).empty());
    // Recorded all the same: the same answer again brings nothing new.
    EXPECT_FALSE(apply(resolution("www.example.test", {ip("192.0.2.88")})));
    runtime_.block_on(service_.sync_initial_routes());
}

TEST_F(RoutingUpdates, AReloadForgetsLearnedAddressesAndCountsRouteSets) {
    ASSERT_TRUE(apply(resolution("www.example.test", {ip("192.0.2.99")})));
    ASSERT_TRUE(set_addresses("dst4_1").contains(ip("192.0.2.99")));

    const auto result = runtime_.block_on(service_.reload_routes_from_config(apps_, kWhitelist));
    EXPECT_EQ(nlohmann::ordered_json(result).dump(), R"({"route_sets":2})");
    EXPECT_FALSE(set_addresses("dst4_1").contains(ip("192.0.2.99")));
    EXPECT_TRUE(set_addresses("dst4_1").contains(ip("192.0.2.10")));
    // New again to the fresh state.
    EXPECT_TRUE(apply(resolution("www.example.test", {ip("192.0.2.99")})));
    EXPECT_TRUE(set_addresses("dst4_1").contains(ip("192.0.2.99")));

    const auto none = runtime_.block_on(service_.reload_routes_from_config({}, {}));
    EXPECT_EQ(nlohmann::ordered_json(none).dump(), R"({"route_sets":0})");
    EXPECT_TRUE(set_addresses("whitelist4").empty());
    EXPECT_FALSE(apply(resolution("www.example.test", {ip("192.0.2.99")})));
}

TEST_F(RoutingUpdates, AFailedReloadKeepsTheTableAndReportsItsContext) {
    ASSERT_TRUE(apply(resolution("www.example.test", {ip("192.0.2.99")})));
    // nft refuses an interface name longer than the kernel's, and with it the whole script.
    service_.gateway = {.enabled = true, .lan_ifaces = {"lan-interface-name-too-long"}};
    const auto before = netfilter::testing::nft({"list", "table", "inet", "tarnwick"});
    try {
        runtime_.block_on(service_.reload_routes_from_config(apps_, kWhitelist));
        ADD_FAILURE() << "the reload succeeded";
    } catch (const Error& error) {
        EXPECT_EQ(error.inline_text().rfind("cannot reload nft routing rules: nft script failed: ", 0), 0u)
            << error.inline_text();
    }
    EXPECT_EQ(netfilter::testing::nft({"list", "table", "inet", "tarnwick"}), before);
    // The state was replaced all the same: the learned address is new again.
    service_.gateway = {};
    EXPECT_TRUE(apply(resolution("www.example.test", {ip("192.0.2.99")})));
}

// 10.1.0.<i>, as a number.
std::uint32_t address_number(int i) { return 0x0A010000u + static_cast<std::uint32_t>(i); }

Task<void> answer_with(DnsService service, std::uint32_t address, std::atomic<int>& scheduled) {
    DnsResponseLog log;
    // Built outside the co_await: g++ 12 cannot put a braced list into a coroutine frame.
    std::vector<IpAddress> ipv4(1, IpAddress::v4(address));
    auto answer = resolution(fmt::format("host{}.example.test", address & 0xFF), std::move(ipv4));
    co_await service.apply_dns_resolution_before_response(std::move(answer), log);
    scheduled += log.route_update_scheduled ? 1 : 0;
}

Task<void> sync_with(DnsService service) { co_await service.sync_initial_routes(); }

// Many answers at once, each with one new address next to the others', inside and outside the
// first app's network, while full syncs run among them: every address ends up in the set, and
// never is more than one nft process alive.
TEST_F(RoutingUpdates, ConcurrentAnswersLoseNothingAndRunOneNftAtATime) {
    constexpr int kAnswers = 200;
    std::vector<JoinHandle> tasks;
    std::atomic<int> scheduled{0};
    const auto executor = runtime_.executor();
    for (int i = 1; i <= kAnswers; ++i) {
        tasks.push_back(spawn_task(executor, "answer", answer_with(service_, address_number(i), scheduled)));
        if (i % 50 == 0) {
            tasks.push_back(spawn_task(executor, "sync", sync_with(service_)));
        }
    }
    for (const auto& task : tasks) {
        EXPECT_EQ(runtime_.block_on(task.join()), TaskOutcome::Succeeded);
    }

    EXPECT_EQ(scheduled.load(), kAnswers);
    const auto members = set_addresses("dst4_1");
    for (int i = 1; i <= kAnswers; ++i) {
        EXPECT_TRUE(members.contains(IpAddress::v4(address_number(i)))) << "10.1.0." << i << " was lost";
    }
    EXPECT_EQ(watch_.peak(), 1);
}

}  // namespace
}  // namespace tarnwick::dns
