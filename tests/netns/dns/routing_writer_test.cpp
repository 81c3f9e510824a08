// The life of the DNS side's writer: a reload between two batches, a cancelled writer, and the stop,
// which takes the writer lock with a bounded wait before the tables go.
#include <gtest/gtest.h>

#include "netns/dns/routing_updates_fixture.hpp"

namespace tarnwick::dns {
namespace {

using namespace tarnwick::dns::testing;

constexpr const char* kRouteBatch = "incrementally adding nft route targets for 1 route set(s)";

// A batch that waits behind another while a reload takes the first app's network away: it is
// learned again in the new state and checked against the new sets, so its address inside the old
// network, which the old set held already, is sent after the reload.
TEST_F(RoutingUpdatesTest, AReloadThatRemovesANetworkSendsTheAddressOfItThatWaited) {
    const LogCapture capture(log::Level::Debug);
    pool_.close();
    auto head = begin(resolution("head.example.test", {ip("192.0.2.40")}));
    wait_for_message(capture, kRouteBatch);
    auto inside = begin(resolution("www.example.test", {ip("10.1.0.9")}));
    auto without_network = apps_;
    without_network[0].cidrs.clear();
    const auto reloading = spawn_task(runtime_.executor(), "reload", reloaded(without_network));
    while (service_.routing->rebuilds_waiting() == 0) {
        std::this_thread::yield();
    }
    pool_.open();

    EXPECT_TRUE(finish(std::move(head)).script_applied);
    EXPECT_EQ(runtime_.block_on(reloading.join()), TaskOutcome::Succeeded);
    const auto outcome = finish(std::move(inside));
    EXPECT_TRUE(outcome.script_applied && !outcome.failure);
    EXPECT_TRUE(kernel_holds("dst4_1", ip("10.1.0.9")));
    EXPECT_FALSE(kernel_holds("dst4_1", ip("10.1.0.8")));  // the network is gone
    EXPECT_EQ(messages(capture, log::Level::Debug, log::target::networking),
              (std::vector<std::string>{kRouteBatch, "syncing nft mark table with 2 route set(s)", kRouteBatch}));
}

TEST_F(RoutingUpdatesTest, ACancelledWriterHandsItsNextBatchOn) {
    service_.timeout = std::chrono::seconds(30);  // what an answer left without a writer would wait
    const LogCapture capture(log::Level::Debug);
    pool_.close();
    auto head = begin(resolution("head.example.test", {ip("192.0.2.40")}));
    wait_for_message(capture, kRouteBatch);
    auto next = begin(resolution("next.example.test", {ip("192.0.2.41")}));
    const auto writer = service_.routing->writer();
    writer.cancel();
    pool_.open();

    EXPECT_EQ(runtime_.block_on(writer.join()), TaskOutcome::Cancelled);
    EXPECT_TRUE(finish(std::move(head)).script_applied);  // its batch was written all the same
    const auto outcome = finish(std::move(next));
    EXPECT_TRUE(outcome.script_applied && !outcome.failure) << (outcome.failure ? outcome.failure->inline_text() : "");
    EXPECT_TRUE(kernel_holds("dst4_1", ip("192.0.2.41")));
}

// Nothing writes after the stop has taken the writer lock: no batch, no reload.
TEST_F(RoutingUpdatesTest, TheStopTakesTheWriterLockAndNothingWritesAfterIt) {
    auto writer = runtime_.block_on(service_.routing->close(std::chrono::seconds(5)));
    ASSERT_TRUE(writer.has_value());
    const int runs = watch_.runs();
    writer.reset();

    const LogCapture capture(log::Level::Warn);
    EXPECT_FALSE(apply(resolution("www.example.test", {ip("192.0.2.50")})));
    EXPECT_EQ(messages(capture, log::Level::Warn, log::target::dns),
              std::vector<std::string>{"sync nft before dns response failed: shutting down"});
    EXPECT_THROW(runtime_.block_on(reload(apps_)), Error);
    EXPECT_EQ(watch_.runs(), runs);
    EXPECT_FALSE(kernel_holds("dst4_1", ip("192.0.2.50")));
}

// Whether the stop got the writer lock, and the set held the address of the batch in flight then.
Task<void> stop_then_look(std::shared_ptr<RoutingUpdates> routing, std::atomic<bool>& held_in_set) {
    const auto writer = co_await routing->close(std::chrono::minutes(2));
    held_in_set = writer.has_value() && kernel_holds("dst4_1", ip("192.0.2.40"));
}

// A batch in flight at the stop ends before the stop has the lock.
TEST_F(RoutingUpdatesTest, TheStopWaitsForTheBatchInFlight) {
    const LogCapture capture(log::Level::Debug);
    pool_.close();
    auto head = begin(resolution("head.example.test", {ip("192.0.2.40")}));
    wait_for_message(capture, kRouteBatch);
    std::atomic<bool> held_in_set{false};
    const auto stopping = spawn_task(runtime_.executor(), "stop", stop_then_look(service_.routing, held_in_set));
    pool_.open();
    EXPECT_EQ(runtime_.block_on(stopping.join()), TaskOutcome::Succeeded);
    EXPECT_TRUE(held_in_set);
    EXPECT_TRUE(finish(std::move(head)).script_applied);
}

// A reload whose nft outlasts the bound: the stop goes on without the lock (the caller deletes the
// tables anyway), and once the reload has ended nothing else writes.
TEST_F(RoutingUpdatesTest, TheStopGoesOnWhenTheWriterOutlastsItsBound) {
    const int before = watch_.runs();
    watch_.hold();
    const auto reloading = spawn_task(runtime_.executor(), "reload", reloaded(apps_));
    watch_.wait_started(before + 1);

    const auto writer = runtime_.block_on(service_.routing->close(std::chrono::milliseconds(100)));
    EXPECT_FALSE(writer.has_value());
    watch_.release();
    EXPECT_EQ(runtime_.block_on(reloading.join()), TaskOutcome::Succeeded);
    EXPECT_FALSE(apply(resolution("www.example.test", {ip("192.0.2.50")})));
    EXPECT_EQ(watch_.runs(), before + 2);  // the reload's table command and script, nothing after
}

}  // namespace
}  // namespace tarnwick::dns
