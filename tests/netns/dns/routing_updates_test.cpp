// The DNS side's writes to the mark table against the real nft and kernel in the sandbox: the
// initial sync, the element batches before each answer, reloads, failures, and many answers at once.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "netns/dns/routing_updates_fixture.hpp"

namespace tarnwick::dns {
namespace {

using namespace tarnwick::dns::testing;

constexpr const char* kRouteBatch = "incrementally adding nft route targets for 1 route set(s)";

TEST_F(RoutingUpdatesTest, TheInitialSyncWritesEveryStaticTarget) {
    EXPECT_TRUE(holds(set_addresses("dst4_1"), ips({"192.0.2.10", "10.1.0.0", "10.1.0.63"})));
    EXPECT_FALSE(set_addresses("dst4_1").contains(ip("10.1.0.64")));
    EXPECT_EQ(set_addresses("dst4_2"), ips({"192.0.2.20"}));
    EXPECT_TRUE(listing_holds("dst6_2", ip("2001:db8::20")));
    EXPECT_EQ(set_addresses("whitelist4"), ips({"198.51.100.1"}));
    EXPECT_EQ(watch_.runs(), 2);  // the table command and the script
}

TEST_F(RoutingUpdatesTest, AnAnswerEntersTheSetBeforeTheCallReturnsAndOnlyOnce) {
    const LogCapture capture(log::Level::Trace);
    const int runs_before = watch_.runs();

    EXPECT_TRUE(apply(resolution("www.example.test", {ip("192.0.2.77")})));
    EXPECT_TRUE(set_addresses("dst4_1").contains(ip("192.0.2.77")));
    EXPECT_EQ(watch_.runs(), runs_before);  // no nft process
    EXPECT_EQ(messages(capture, log::Level::Debug, log::target::networking), std::vector<std::string>{kRouteBatch});
    EXPECT_EQ(messages(capture, log::Level::Trace, log::target::networking),
              std::vector<std::string>{"applying nft script:\nadd element inet tarnwick dst4_1 { 192.0.2.77 }\n"});
    EXPECT_EQ(messages(capture, log::Level::Debug, log::target::dns),
              std::vector<std::string>{"nft routing synced before dns response name=www.example.test "
                                       "ipv4=192.0.2.77 ipv6=-"});

    // Nothing new: nothing sent, no line.
    const LogCapture again(log::Level::Trace);
    EXPECT_FALSE(apply(resolution("www.example.test", {ip("192.0.2.77")})));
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

TEST_F(RoutingUpdatesTest, TwoAppsTiedToOneAnswerShareOneBatch) {
    const LogCapture capture(log::Level::Debug);

    EXPECT_TRUE(apply(resolution("api.shared.test", {ip("192.0.2.50")}, {ip("2001:db8::50")})));

    EXPECT_TRUE(set_addresses("dst4_1").contains(ip("192.0.2.50")));
    EXPECT_TRUE(set_addresses("dst4_2").contains(ip("192.0.2.50")));
    for (const auto* set : {"dst6_1", "dst6_2"}) {
        EXPECT_TRUE(listing_holds(set, ip("2001:db8::50"))) << set;
    }
    EXPECT_EQ(messages(capture, log::Level::Debug, log::target::networking),
              std::vector<std::string>{"incrementally adding nft route targets for 2 route set(s)"});
}

// Sets deleted under the writer (an outside `nft flush ruleset`; a set the chains use cannot be
// deleted alone) fail every batch for them with the kernel's reason, and each later answer tries
// again, until a reload writes them. The first app's set was written before, so its batch reaches
// the kernel; the whitelist's was not, and its missing shape ends the batch before it is sent.
TEST_F(RoutingUpdatesTest, SetsDeletedUnderTheWriterFailTheirBatchesUntilAReload) {
    ASSERT_TRUE(apply(resolution("www.example.test", {ip("192.0.2.87")})));
    netfilter::testing::nft({"delete", "table", "inet", "tarnwick"});
    const struct {
        const char* set;
        DnsResolution answer;
        const char* context;
    } cases[] = {
        {"dst4_1", resolution("www.example.test", {ip("192.0.2.88")}), "cannot add resolved DNS targets to nft"},
        {"whitelist6", resolution("www.safe.test", {}, {ip("2001:db8:5::1")}),
         "cannot add resolved DNS targets to nft whitelist"},
    };
    for (const auto& one : cases) {
        SCOPED_TRACE(one.set);
        for (int attempt = 0; attempt < 2; ++attempt) {
            const LogCapture capture(log::Level::Debug);
            EXPECT_FALSE(apply(one.answer));
            const auto warnings = messages(capture, log::Level::Warn, log::target::dns);
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_EQ(warnings[0], fmt::format("sync nft before dns response failed: {}: set {}: No such file or "
                                               "directory (os error 2)",
                                               one.context, one.set));
            EXPECT_TRUE(messages(capture, log::Level::Debug, log::target::dns).empty());
        }
    }
    runtime_.block_on(reload(apps_));
    for (const auto& one : cases) {
        EXPECT_TRUE(apply(one.answer)) << one.set;
        const auto& address = one.answer.ipv4.empty() ? one.answer.ipv6[0] : one.answer.ipv4[0];
        EXPECT_TRUE(kernel_holds(one.set, address)) << one.set;
    }
}

TEST_F(RoutingUpdatesTest, AReloadForgetsLearnedAddressesAndRewritesTheSetsWhole) {
    const auto static_content = set_addresses("dst4_1");
    for (int i = 1; i <= 20; ++i) {
        ASSERT_TRUE(apply(resolution(fmt::format("n{}.example.test", i),
                                     {IpAddress::v4(0xC0000200u + 100 + static_cast<std::uint32_t>(i))})));
    }
    ASSERT_TRUE(apply(resolution("v6.example.test", {}, {ip("2001:db8:2::1"), ip("2001:db8:2::2")})));
    ASSERT_EQ(set_addresses("dst4_1").size(), static_content.size() + 20);

    const auto result = runtime_.block_on(service_.reload_routes_from_config(apps_, kWhitelist));
    EXPECT_EQ(nlohmann::ordered_json(result).dump(), R"({"route_sets":2})");
    // The sets hold their static content again, and only it.
    EXPECT_EQ(set_addresses("dst4_1"), static_content);
    EXPECT_FALSE(listing_holds("dst6_1", ip("2001:db8:2::1")));
    EXPECT_TRUE(listing_holds("dst6_1", ip("2001:db8:1::5")));
    EXPECT_TRUE(ruleset_parses());
    // New again to the fresh state.
    EXPECT_TRUE(apply(resolution("www.example.test", {ip("192.0.2.101")})));
    EXPECT_TRUE(set_addresses("dst4_1").contains(ip("192.0.2.101")));

    const auto none = runtime_.block_on(service_.reload_routes_from_config({}, {}));
    EXPECT_EQ(nlohmann::ordered_json(none).dump(), R"({"route_sets":0})");
    EXPECT_TRUE(set_addresses("whitelist4").empty());
    EXPECT_FALSE(apply(resolution("www.example.test", {ip("192.0.2.101")})));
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
    // The state was replaced all the same: the learned address is new again, and as the kernel's
    // set still holds it, it is answered as written without being sent again.
    service_.gateway = {};
    const LogCapture capture(log::Level::Warn);
    EXPECT_TRUE(apply(resolution("www.example.test", {ip("192.0.2.99")})));
    EXPECT_TRUE(capture.records().empty());
    EXPECT_TRUE(kernel_holds("dst4_1", ip("192.0.2.99")));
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
    // Read with the real nft.
    seen.in_set = set_addresses("dst4_1").contains(IpAddress::v4(address));
    seen.scheduled = log.route_update_scheduled;
}

// 192.0.2.<i>, as a number.
std::uint32_t test_net(int i) { return 0xC0000200u + static_cast<std::uint32_t>(i); }

TEST_F(RoutingUpdatesTest, ANothingNewAnswerIsNotHeldByABatchForOtherAddresses) {
    ASSERT_TRUE(apply(resolution("www.example.test", {IpAddress::v4(test_net(77))})));
    const LogCapture capture(log::Level::Debug);
    pool_.close();
    Answered adding;
    const auto first =
        spawn_task(runtime_.executor(), "adding", answer_into(service_, "new.example.test", test_net(78), adding));
    wait_for_message(capture, kRouteBatch);

    EXPECT_FALSE(apply(resolution("www.example.test", {IpAddress::v4(test_net(77))})));
    EXPECT_FALSE(apply(std::nullopt));
    EXPECT_FALSE(first.finished());  // its batch is still held

    // Another answer with the address being written waits for that batch.
    Answered carrying;
    const auto second = spawn_task(runtime_.executor(), "carrying",
                                   answer_into(service_, "alias.example.test", test_net(78), carrying));
    pool_.open();
    runtime_.block_on(first.join());
    runtime_.block_on(second.join());
    EXPECT_TRUE(adding.scheduled);
    EXPECT_TRUE(adding.in_set);
    EXPECT_FALSE(carrying.scheduled);  // its address was another answer's
    EXPECT_TRUE(carrying.in_set);
    EXPECT_EQ(messages(capture, log::Level::Debug, log::target::networking).size(), 1u);
}

TEST_F(RoutingUpdatesTest, AnswersArrivingWhileABatchIsWrittenShareTheNextOne) {
    const LogCapture capture(log::Level::Debug);
    pool_.close();
    Answered head;
    std::vector<JoinHandle> tasks{
        spawn_task(runtime_.executor(), "head", answer_into(service_, "head.example.test", test_net(1), head))};
    wait_for_message(capture, kRouteBatch);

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
    pool_.open();
    for (const auto& task : tasks) {
        runtime_.block_on(task.join());
    }

    EXPECT_LE(messages(capture, log::Level::Debug, log::target::networking).size(), 3u);
    EXPECT_TRUE(head.scheduled && head.in_set);
    for (int i = 0; i < kAnswers; ++i) {
        EXPECT_TRUE(seen[static_cast<std::size_t>(i)]->scheduled) << i;
        EXPECT_TRUE(seen[static_cast<std::size_t>(i)]->in_set) << "192.0.2." << 10 + i;
    }
}

TEST_F(RoutingUpdatesTest, AnAnswerThatWaitsPastTheLimitIsSentAndItsAddressFollows) {
    service_.timeout = std::chrono::milliseconds(100);
    const LogCapture capture(log::Level::Warn);
    pool_.close();

    EXPECT_FALSE(apply(resolution("late.example.test", {IpAddress::v4(test_net(91))})));
    EXPECT_EQ(
        messages(capture, log::Level::Warn, log::target::dns),
        std::vector<std::string>{"sync nft before dns response failed: routing update did not finish within 100 ms"});

    const auto writer = service_.routing->writer();
    pool_.open();
    EXPECT_EQ(runtime_.block_on(writer.join()), TaskOutcome::Succeeded);
    EXPECT_TRUE(set_addresses("dst4_1").contains(IpAddress::v4(test_net(91))));
}

TEST_F(RoutingUpdatesTest, AnAnswerDuringAReloadLearnsInTheNewState) {
    ASSERT_TRUE(apply(resolution("www.example.test", {IpAddress::v4(test_net(99))})));
    const int before = watch_.runs();
    watch_.hold();
    const auto reloading = spawn_task(runtime_.executor(), "reload", reloaded(apps_));
    watch_.wait_started(before + 1);

    Answered during;
    const auto answer =
        spawn_task(runtime_.executor(), "during", answer_into(service_, "www.example.test", test_net(99), during));
    watch_.release();
    EXPECT_EQ(runtime_.block_on(reloading.join()), TaskOutcome::Succeeded);
    runtime_.block_on(answer.join());
    // Forgotten by the reload, so new again: written after it.
    EXPECT_TRUE(during.scheduled);
    EXPECT_TRUE(during.in_set);
}

TEST_F(RoutingUpdatesTest, AfterTheShutdownMessageNoBatchStarts) {
    const LogCapture debug(log::Level::Debug);
    pool_.close();
    Answered running;
    const auto first =
        spawn_task(runtime_.executor(), "running", answer_into(service_, "a.example.test", test_net(101), running));
    wait_for_message(debug, kRouteBatch);
    Answered queued;
    const auto second =
        spawn_task(runtime_.executor(), "queued", answer_into(service_, "b.example.test", test_net(102), queued));

    service_.routing->begin_shutdown();
    const LogCapture capture(log::Level::Warn);
    EXPECT_FALSE(apply(resolution("c.example.test", {IpAddress::v4(test_net(103))})));
    pool_.open();
    runtime_.block_on(first.join());
    runtime_.block_on(second.join());

    EXPECT_TRUE(running.scheduled && running.in_set);  // the batch that had started ends
    EXPECT_FALSE(queued.scheduled || queued.in_set);
    EXPECT_FALSE(set_addresses("dst4_1").contains(IpAddress::v4(test_net(103))));
    const auto warnings = messages(capture, log::Level::Warn, log::target::dns);
    EXPECT_EQ(std::count(warnings.begin(), warnings.end(), "sync nft before dns response failed: shutting down"), 2);
}

}  // namespace
}  // namespace tarnwick::dns
