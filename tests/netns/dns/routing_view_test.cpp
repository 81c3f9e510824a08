// Answers that bring nothing new are decided from the published view without the routing lock:
// only once their addresses are in the kernel's sets, never while they wait for a batch, and never
// while a sync or reload runs.
#include <atomic>
#include <gtest/gtest.h>
#include <thread>

#include "netns/dns/routing_updates_fixture.hpp"

namespace tarnwick::dns {
namespace {

using namespace tarnwick::dns::testing;

using RoutingViewTest = RoutingUpdatesTest;

// What begin() answers at once, or nothing when the answer has to wait.
std::optional<RoutingUpdateOutcome> at_once(std::variant<RoutingUpdateOutcome, RoutingUpdates::Wait> begun) {
    if (auto* done = std::get_if<RoutingUpdateOutcome>(&begun)) {
        return std::move(*done);
    }
    return std::nullopt;
}

TEST_F(RoutingViewTest, OnlyAddressesInTheirSetsAreSettled) {
    const struct {
        const char* name;
        DnsResolution answer;
        std::vector<std::string> sets;  // every set the answer's address belongs to
    } cases[] = {
        {"an app's name", resolution("www.example.test", {ip("192.0.2.70")}), {"dst4_1"}},
        {"an IPv6 address in an app's interval set",
         resolution("v6.example.test", {}, {ip("2001:db8:5::7")}),
         {"dst6_1"}},
        {"a name two apps steer", resolution("www.shared.test", {ip("192.0.2.71")}), {"dst4_1", "dst4_2"}},
        {"a whitelist name", resolution("www.safe.test", {ip("192.0.2.72"), ip("192.0.2.73")}), {"whitelist4"}},
    };
    for (const auto& one : cases) {
        SCOPED_TRACE(one.name);
        auto& routing = *service_.routing;
        EXPECT_FALSE(routing.settled(one.answer));
        pool_.close();
        auto first = begin(one.answer);
        // Recorded, its batch held on the pool: pending, not settled.
        EXPECT_FALSE(routing.settled(one.answer));
        auto second = begin(one.answer);
        pool_.open();
        EXPECT_TRUE(finish(std::move(first)).script_applied);
        const auto waited = finish(std::move(second));
        EXPECT_FALSE(waited.failure);
        EXPECT_FALSE(waited.script_applied);

        EXPECT_TRUE(routing.settled(one.answer));
        for (const auto& set : one.sets) {
            const auto& address = one.answer.ipv4.empty() ? one.answer.ipv6.front() : one.answer.ipv4.front();
            EXPECT_TRUE(listing_holds(set, address)) << set;
        }
        const auto done = at_once(routing.begin(one.answer, service_.nft, service_.timeout));
        ASSERT_TRUE(done);
        EXPECT_FALSE(done->script_applied);
        EXPECT_FALSE(done->failure);
    }
}

TEST_F(RoutingViewTest, AnAddressNewToOneOfItsSetsIsNotSettled) {
    const auto address = ip("192.0.2.80");
    ASSERT_TRUE(apply(resolution("www.example.test", {address})));
    EXPECT_TRUE(service_.routing->settled(resolution("www.example.test", {address})));
    // The second app steers shared.test too and has not seen it.
    EXPECT_FALSE(service_.routing->settled(resolution("www.shared.test", {address})));
    // Nor has the first app seen the answer's second address.
    EXPECT_FALSE(service_.routing->settled(resolution("www.example.test", {address, ip("192.0.2.81")})));
    // Pending for another answer's set, an address is not settled for any.
    pool_.close();
    auto adding = begin(resolution("www.shared.test", {address}));
    EXPECT_FALSE(service_.routing->settled(resolution("www.example.test", {address})));
    pool_.open();
    EXPECT_TRUE(finish(std::move(adding)).script_applied);
    EXPECT_TRUE(service_.routing->settled(resolution("www.shared.test", {address})));
}

TEST_F(RoutingViewTest, WhatNoSetLearnsIsSettledAtOnce) {
    const struct {
        const char* name;
        DnsResolution answer;
    } cases[] = {
        {"a name no rule steers", resolution("www.other.test", {ip("203.0.113.5")}, {ip("2001:db8:9::5")})},
        {"an app's name with a static whitelist address", resolution("www.example.test", {ip("198.51.100.1")})},
    };
    for (const auto& one : cases) {
        SCOPED_TRACE(one.name);
        EXPECT_TRUE(service_.routing->settled(one.answer));
        EXPECT_FALSE(apply(one.answer));
    }
}

TEST_F(RoutingViewTest, NothingIsSettledWhileAReloadRunsAndLearnedAddressesAreNewAfterIt) {
    const auto known = resolution("www.example.test", {ip("192.0.2.90")});
    const auto elsewhere = resolution("www.other.test", {ip("203.0.113.9")});
    ASSERT_TRUE(apply(known));
    ASSERT_TRUE(service_.routing->settled(known));

    const auto before = watch_.runs();
    watch_.hold();
    const auto reloading = spawn_task(runtime_.executor(), "reload", reloaded(apps_));
    watch_.wait_started(before + 1);
    EXPECT_FALSE(service_.routing->settled(known));
    EXPECT_FALSE(service_.routing->settled(elsewhere));
    // It waits for the reload and learns the address again in the new state.
    auto waiting = begin(known);
    watch_.release();
    EXPECT_EQ(runtime_.block_on(reloading.join()), TaskOutcome::Succeeded);
    const auto outcome = finish(std::move(waiting));
    EXPECT_FALSE(outcome.failure);
    EXPECT_TRUE(outcome.script_applied);
    EXPECT_TRUE(kernel_holds("dst4_1", known.ipv4.front()));
    EXPECT_TRUE(service_.routing->settled(known));
    EXPECT_TRUE(service_.routing->settled(elsewhere));
}

TEST_F(RoutingViewTest, ReadersOnTheirOwnThreadsGoOnWhileBatchesAndReloadsChangeTheView) {
    // Readers on their own threads answer a known name while batches and reloads change the view.
    const auto known = resolution("www.example.test", {ip("192.0.2.100")});
    ASSERT_TRUE(apply(known));
    std::atomic<bool> stop{false};
    std::atomic<int> settled{0};
    std::atomic<int> unsettled_while_idle{0};
    std::vector<std::jthread> readers;
    for (int i = 0; i < 4; ++i) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                auto begun = service_.routing->begin(known, service_.nft, service_.timeout);
                if (const auto* done = std::get_if<RoutingUpdateOutcome>(&begun)) {
                    EXPECT_FALSE(done->failure);
                    EXPECT_FALSE(done->script_applied);
                    settled.fetch_add(1);
                } else {
                    const auto outcome = runtime_.block_on(
                        RoutingUpdates::finish(std::get<RoutingUpdates::Wait>(std::move(begun)), service_.timeout));
                    EXPECT_FALSE(outcome.failure);
                }
            }
        });
    }
    for (std::uint32_t round = 0; round < 3; ++round) {
        for (std::uint32_t i = 0; i < 10; ++i) {
            EXPECT_TRUE(apply(resolution("batch.example.test", {IpAddress::v4(0xC0000300 + round * 16 + i)})));
        }
        runtime_.block_on(reload(apps_));
        // The reload forgot it: learned again, after which readers are settled again.
        apply(known);
        EXPECT_TRUE(kernel_holds("dst4_1", known.ipv4.front()));
        if (!service_.routing->settled(known)) {
            unsettled_while_idle.fetch_add(1);
        }
    }
    while (settled.load() == 0) {
        std::this_thread::yield();
    }
    stop = true;
    readers.clear();
    EXPECT_EQ(unsettled_while_idle.load(), 0);
}

}  // namespace
}  // namespace tarnwick::dns
