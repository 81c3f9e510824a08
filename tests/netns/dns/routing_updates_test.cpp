// The DNS side's writes to the mark table against the real nft in the sandbox: the initial sync,
// the element scripts before each answer, reloads, failures, and many answers at once.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "async/process_signals.hpp"
#include "async/task.hpp"
#include "common/error.hpp"
#include "dns/dns_service.hpp"
#include "dns/routing_updates.hpp"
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
    config::NamespaceConfig first{.name = "first",
                                  .domains = {"example.test", "shared.test"},
                                  .ips = {ip("192.0.2.10")},
                                  .cidrs = {config::IpCidr::from_str("10.1.0.0/26")},
                                  .index = 1};
    config::NamespaceConfig second{
        .name = "second", .domains = {"shared.test"}, .ips = {ip("192.0.2.20"), ip("2001:db8::20")}, .index = 2};
    return {first, second};
}

const config::RuleListConfig kWhitelist{.domains = {"safe.test"}, .ips = {ip("198.51.100.1")}};

class RoutingUpdatesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ignore_sigpipe(); }

    void SetUp() override {
        config::DnsConfig dns;
        dns.upstreams = {"127.0.0.1:53"};
        dns.cache.enabled = false;
        dns.dashboard.enabled = false;
        service_ = DnsService::create(runtime_.executor(), dns, {}, kWhitelist, apps_, {});
        // Answers wait for their scripts however slow a loaded machine makes nft; the time limit
        // has a test of its own.
        service_.timeout = std::chrono::minutes(2);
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

TEST_F(RoutingUpdatesTest, TheInitialSyncWritesEveryStaticTarget) {
    EXPECT_TRUE(holds(set_addresses("dst4_1"), ips({"192.0.2.10", "10.1.0.0", "10.1.0.63"})));
    EXPECT_FALSE(set_addresses("dst4_1").contains(ip("10.1.0.64")));
    EXPECT_EQ(set_addresses("dst4_2"), ips({"192.0.2.20"}));
    EXPECT_NE(netfilter::testing::nft({"list", "set", "inet", "tarnwick", "dst6_2"}).find("2001:db8::20"),
              std::string::npos);
    EXPECT_EQ(set_addresses("whitelist4"), ips({"198.51.100.1"}));
    EXPECT_EQ(watch_.runs(), 2);  // the table command and the script
}

TEST_F(RoutingUpdatesTest, AnAnswerEntersTheSetBeforeTheCallReturnsAndOnlyOnce) {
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

TEST_F(RoutingUpdatesTest, AWhitelistedNameFillsTheWhitelistSets) {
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

TEST_F(RoutingUpdatesTest, TwoAppsTiedToOneAnswerShareOneScript) {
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

TEST_F(RoutingUpdatesTest, AFailedScriptIsOneWarnLineAndALaterAnswerTriesAgain) {
    const LogCapture capture(log::Level::Debug);
    watch_.fail(true);

    EXPECT_FALSE(apply(resolution("www.example.test", {ip("192.0.2.88")})));

    const auto warnings = messages(capture, log::Level::Warn, log::target::dns);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].rfind("sync nft before dns response failed: cannot add resolved DNS targets to nft: "
                                "nft script failed: ",
                                0),
              0u)
        << warnings[0];
    EXPECT_TRUE(messages(capture, log::Level::Debug, log::target::dns).empty());

    // The failed address left the state with its script: the next answer writes it.
    watch_.fail(false);
    EXPECT_TRUE(apply(resolution("www.example.test", {ip("192.0.2.88")})));
    EXPECT_TRUE(set_addresses("dst4_1").contains(ip("192.0.2.88")));
}

TEST_F(RoutingUpdatesTest, AReloadForgetsLearnedAddressesAndCountsRouteSets) {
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

TEST_F(RoutingUpdatesTest, AFailedReloadKeepsTheTableAndReportsItsContext) {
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
TEST_F(RoutingUpdatesTest, ConcurrentAnswersLoseNothingAndRunOneNftAtATime) {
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

// An answer on the runtime, and what it saw when its routing update returned.
struct Answered {
    std::atomic<bool> scheduled{false};
    std::atomic<bool> in_set{false};
};

Task<void> answer_into(DnsService service, std::string name, std::uint32_t address, Answered& seen,
                       std::atomic<int>* arrived = nullptr) {
    DnsResponseLog log;
    std::vector<IpAddress> ipv4(1, IpAddress::v4(address));
    if (arrived != nullptr) {
        ++*arrived;
    }
    co_await service.apply_dns_resolution_before_response(resolution(std::move(name), std::move(ipv4)), log);
    // Read with the real nft, past the watch and its hold.
    seen.in_set = set_addresses("dst4_1").contains(IpAddress::v4(address));
    seen.scheduled = log.route_update_scheduled;
}

// 192.0.2.<i>, as a number.
std::uint32_t test_net(int i) { return 0xC0000200u + static_cast<std::uint32_t>(i); }

TEST_F(RoutingUpdatesTest, ANothingNewAnswerIsNotHeldByAScriptForOtherAddresses) {
    ASSERT_TRUE(apply(resolution("www.example.test", {IpAddress::v4(test_net(77))})));
    const int started = watch_.runs();
    watch_.hold();
    Answered adding;
    const auto first =
        spawn_task(runtime_.executor(), "adding", answer_into(service_, "new.example.test", test_net(78), adding));
    watch_.wait_started(started + 1);

    EXPECT_FALSE(apply(resolution("www.example.test", {IpAddress::v4(test_net(77))})));
    EXPECT_FALSE(apply(std::nullopt));
    EXPECT_EQ(watch_.finished(), started);  // the slow script is still running

    // Another answer with the address being written waits for that script.
    Answered carrying;
    const auto second = spawn_task(runtime_.executor(), "carrying",
                                   answer_into(service_, "alias.example.test", test_net(78), carrying));
    watch_.release();
    runtime_.block_on(first.join());
    runtime_.block_on(second.join());
    EXPECT_TRUE(adding.scheduled);
    EXPECT_TRUE(adding.in_set);
    EXPECT_FALSE(carrying.scheduled);  // its address was another answer's
    EXPECT_TRUE(carrying.in_set);
    EXPECT_EQ(watch_.runs(), started + 1);
}

TEST_F(RoutingUpdatesTest, AnswersArrivingWhileAScriptRunsShareTheNextOne) {
    const int before = watch_.runs();
    watch_.hold();
    Answered head;
    std::vector<JoinHandle> tasks{
        spawn_task(runtime_.executor(), "head", answer_into(service_, "head.example.test", test_net(1), head))};
    watch_.wait_started(before + 1);

    constexpr int kAnswers = 100;
    std::vector<std::unique_ptr<Answered>> seen;
    std::atomic<int> arrived{0};
    for (int i = 0; i < kAnswers; ++i) {
        seen.push_back(std::make_unique<Answered>());
        tasks.push_back(spawn_task(
            runtime_.executor(), "answer",
            answer_into(service_, fmt::format("host{}.example.test", i), test_net(10 + i), *seen.back(), &arrived)));
    }
    while (arrived < kAnswers) {
        std::this_thread::yield();
    }
    watch_.release();
    for (const auto& task : tasks) {
        runtime_.block_on(task.join());
    }

    EXPECT_LE(watch_.runs() - before, 3);
    EXPECT_TRUE(head.scheduled && head.in_set);
    for (int i = 0; i < kAnswers; ++i) {
        EXPECT_TRUE(seen[static_cast<std::size_t>(i)]->scheduled) << i;
        EXPECT_TRUE(seen[static_cast<std::size_t>(i)]->in_set) << "192.0.2." << 10 + i;
    }
}

TEST_F(RoutingUpdatesTest, AnAnswerThatWaitsPastTheLimitIsSentAndItsAddressFollows) {
    service_.timeout = std::chrono::milliseconds(100);
    const LogCapture capture(log::Level::Warn);
    const int finished = watch_.finished();
    watch_.hold();

    EXPECT_FALSE(apply(resolution("late.example.test", {IpAddress::v4(test_net(91))})));
    EXPECT_EQ(
        messages(capture, log::Level::Warn, log::target::dns),
        std::vector<std::string>{"sync nft before dns response failed: routing update did not finish within 100 ms"});

    watch_.release();
    watch_.wait_finished(finished + 1);
    EXPECT_TRUE(set_addresses("dst4_1").contains(IpAddress::v4(test_net(91))));
}

TEST_F(RoutingUpdatesTest, AnAnswerDuringAReloadLearnsInTheNewState) {
    ASSERT_TRUE(apply(resolution("www.example.test", {IpAddress::v4(test_net(99))})));
    const int before = watch_.runs();
    watch_.hold();
    const auto reload =
        spawn_task(runtime_.executor(), "reload",
                   [](DnsService service, const std::vector<config::NamespaceConfig>& apps) -> Task<void> {
                       co_await service.reload_routes_from_config(apps, kWhitelist);
                   }(service_, apps_));
    watch_.wait_started(before + 1);

    Answered during;
    const auto answer =
        spawn_task(runtime_.executor(), "during", answer_into(service_, "www.example.test", test_net(99), during));
    watch_.release();
    EXPECT_EQ(runtime_.block_on(reload.join()), TaskOutcome::Succeeded);
    runtime_.block_on(answer.join());
    // Forgotten by the reload, so new again: written after it.
    EXPECT_TRUE(during.scheduled);
    EXPECT_TRUE(during.in_set);
}

TEST_F(RoutingUpdatesTest, AfterTheShutdownMessageNoScriptStarts) {
    const int before = watch_.runs();
    watch_.hold();
    Answered running;
    const auto first =
        spawn_task(runtime_.executor(), "running", answer_into(service_, "a.example.test", test_net(101), running));
    watch_.wait_started(before + 1);
    const LogCapture capture(log::Level::Warn);
    Answered queued;
    const auto second =
        spawn_task(runtime_.executor(), "queued", answer_into(service_, "b.example.test", test_net(102), queued));

    service_.routing->begin_shutdown();
    EXPECT_FALSE(apply(resolution("c.example.test", {IpAddress::v4(test_net(103))})));
    watch_.release();
    runtime_.block_on(first.join());
    runtime_.block_on(second.join());

    EXPECT_TRUE(running.scheduled && running.in_set);  // the script that had started ends
    EXPECT_FALSE(queued.scheduled || queued.in_set);
    EXPECT_EQ(watch_.runs(), before + 1);
    EXPECT_EQ(messages(capture, log::Level::Warn, log::target::dns),
              std::vector<std::string>(2, "sync nft before dns response failed: shutting down"));
}

}  // namespace
}  // namespace tarnwick::dns
