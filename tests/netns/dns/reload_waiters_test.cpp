// Answers that a reload finds waiting for the batch not yet written: each is learned again in the
// new state, those that only waited for another answer's address included, so that its address is
// in the new sets when it returns, or it says why not.
#include <gtest/gtest.h>

#include "netns/dns/routing_updates_fixture.hpp"

namespace tarnwick::dns {
namespace {

using namespace tarnwick::dns::testing;

constexpr const char* kRouteBatch = "incrementally adding nft route targets for 1 route set(s)";

// The first app steers two names of its own, the second one of its own.
class ReloadWaitersTest : public RoutingUpdatesTest {
protected:
    ReloadWaitersTest() {
        apps_[0].domains = {"example.test", "example.org"};
        apps_[1].domains = {"video.test"};
    }
};

std::vector<config::NamespaceConfig> without_domain(std::vector<config::NamespaceConfig> apps, std::size_t app,
                                                    const std::string& domain) {
    std::erase(apps[app].domains, domain);
    return apps;
}

TEST_F(ReloadWaitersTest, EveryAnswerOfTheUnwrittenBatchIsLearnedAgainInTheNewState) {
    const auto shared = ip("192.0.2.60");
    const struct {
        const char* name;
        std::optional<DnsResolution> before;  // answered before the writer is held
        DnsResolution adding;                 // brings `shared` new into the held batch
        DnsResolution waiting;                // nothing new of its own: waits for `shared`
        std::vector<config::NamespaceConfig> reloaded;
        bool adding_scheduled;  // whether the new state still has the adding answer bring it
        bool waiting_scheduled;
        std::vector<std::string> sets_holding;  // after both answers returned
    } cases[] = {
        // The waiting answer's app knew the address before the reload, which forgets it.
        {"two apps sharing an address, a plain reload",
         resolution("www.example.test", {shared}),
         resolution("cdn.video.test", {shared}),
         resolution("www.example.test", {shared}),
         apps_,
         true,
         true,
         {"dst4_1", "dst4_2"}},
        // The adding answer's rule is deleted, the waiting answer's rule stays.
        {"one of two rules of an app deleted",
         std::nullopt,
         resolution("www.example.test", {shared}),
         resolution("www.example.org", {shared}),
         without_domain(apps_, 0, "example.test"),
         false,
         true,
         {"dst4_1"}},
        // Both rules stay: the waiting answer waits again for the address the adding one brings.
        {"two rules of an app, a plain reload",
         std::nullopt,
         resolution("www.example.test", {shared}),
         resolution("www.example.org", {shared}),
         apps_,
         true,
         false,
         {"dst4_1"}},
    };
    for (const auto& one : cases) {
        SCOPED_TRACE(one.name);
        runtime_.block_on(reload(apps_));
        if (one.before) {
            ASSERT_TRUE(apply(*one.before));
        }
        const LogCapture capture(log::Level::Debug);
        pool_.close();
        auto head = begin(resolution("head.example.test", {ip("192.0.2.40")}));
        wait_for_message(capture, kRouteBatch);
        auto adding = begin(one.adding);
        auto waiting = begin(one.waiting);
        const auto reloading = spawn_task(runtime_.executor(), "reload", reloaded(one.reloaded));
        while (service_.routing->rebuilds_waiting() == 0) {
            std::this_thread::yield();
        }
        pool_.open();

        EXPECT_TRUE(finish(std::move(head)).script_applied);
        EXPECT_EQ(runtime_.block_on(reloading.join()), TaskOutcome::Succeeded);
        const auto waited = finish(std::move(waiting));
        EXPECT_FALSE(waited.failure) << waited.failure->inline_text();
        EXPECT_EQ(waited.script_applied, one.waiting_scheduled);
        // Read as the answer returns: it is sent now.
        const auto& waiting_set = one.sets_holding.front();
        EXPECT_TRUE(kernel_holds(waiting_set, shared)) << waiting_set;
        const auto added = finish(std::move(adding));
        EXPECT_FALSE(added.failure) << added.failure->inline_text();
        EXPECT_EQ(added.script_applied, one.adding_scheduled);
        for (const std::string set : {"dst4_1", "dst4_2"}) {
            EXPECT_EQ(kernel_holds(set, shared), std::ranges::count(one.sets_holding, set) == 1) << set;
        }
    }
}

// A sync keeps the state, so it writes the batch's addresses with the table; the batch then adds
// nothing and every answer of it returns with its address in the set.
TEST_F(ReloadWaitersTest, ASyncWritesTheUnwrittenBatchWithTheTable) {
    const auto shared = ip("192.0.2.60");
    ASSERT_TRUE(apply(resolution("www.example.test", {shared})));
    const LogCapture capture(log::Level::Debug);
    pool_.close();
    auto head = begin(resolution("head.example.test", {ip("192.0.2.40")}));
    wait_for_message(capture, kRouteBatch);
    auto adding = begin(resolution("cdn.video.test", {shared}));
    auto waiting = begin(resolution("www.example.test", {shared}));
    const auto syncing = spawn_task(runtime_.executor(), "sync", service_.sync_initial_routes());
    while (service_.routing->rebuilds_waiting() == 0) {
        std::this_thread::yield();
    }
    pool_.open();

    EXPECT_TRUE(finish(std::move(head)).script_applied);
    EXPECT_EQ(runtime_.block_on(syncing.join()), TaskOutcome::Succeeded);
    const auto waited = finish(std::move(waiting));
    EXPECT_FALSE(waited.failure || waited.script_applied);
    EXPECT_TRUE(kernel_holds("dst4_1", shared));
    const auto added = finish(std::move(adding));
    EXPECT_TRUE(added.script_applied && !added.failure);
    EXPECT_TRUE(kernel_holds("dst4_2", shared));
}

// The batch in flight fails (its table deleted from outside); an answer that waited for it and for
// the next batch is learned again after the reload, and what the reload's state wrote counts, not
// the failure before it.
TEST_F(ReloadWaitersTest, AFailureBeforeTheReloadDoesNotCountForWhatIsWrittenAfterIt) {
    const LogCapture capture(log::Level::Debug);
    pool_.close();
    auto head = begin(resolution("head.example.test", {ip("192.0.2.40")}));
    wait_for_message(capture, kRouteBatch);
    netfilter::testing::nft({"delete", "table", "inet", "tarnwick"});
    auto both = begin(resolution("www.example.test", {ip("192.0.2.40"), ip("192.0.2.41")}));
    const auto reloading = spawn_task(runtime_.executor(), "reload", reloaded(apps_));
    while (service_.routing->rebuilds_waiting() == 0) {
        std::this_thread::yield();
    }
    pool_.open();

    EXPECT_TRUE(finish(std::move(head)).failure);
    EXPECT_EQ(runtime_.block_on(reloading.join()), TaskOutcome::Succeeded);
    const auto outcome = finish(std::move(both));
    EXPECT_FALSE(outcome.failure) << outcome.failure->inline_text();
    EXPECT_TRUE(outcome.script_applied);
    EXPECT_TRUE(kernel_holds("dst4_1", ip("192.0.2.40")));
    EXPECT_TRUE(kernel_holds("dst4_1", ip("192.0.2.41")));
}

}  // namespace
}  // namespace tarnwick::dns
