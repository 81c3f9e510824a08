#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <vector>

#include "async/runtime.hpp"
#include "async/task.hpp"
#include "dns/query_budget.hpp"

namespace tarnwick::dns {
namespace {

using namespace std::chrono_literals;

constexpr auto kStalled = 20s;
constexpr ShareRules kRules{.reserve = 4, .share = 2, .window = 30s};
const IpAddress kA = IpAddress::from_str("127.0.0.1");
const IpAddress kB = IpAddress::from_str("127.0.0.2");
const IpAddress kC = IpAddress::from_str("127.0.0.3");

std::vector<QueryPlace> take_all(QueryBudget& budget, const IpAddress& client, std::size_t places) {
    std::vector<QueryPlace> taken;
    while (auto place = budget.try_take(client, places)) {
        taken.push_back(std::move(*place));
    }
    return taken;
}

TEST(QueryBudgetTest, AQueryHoldsItsPlacesUntilItEnds) {
    QueryBudget budget(10, kRules);
    {
        auto tcp = budget.try_take(kA, kTcpQueryPlaces);
        auto udp = budget.try_take(kA, kUdpQueryPlaces);
        ASSERT_TRUE(tcp && udp);
        EXPECT_EQ(tcp->places(), 2u);
        EXPECT_EQ(budget.in_use(), 3u);
        EXPECT_EQ(budget.queries(), 2u);
        QueryPlace moved = std::move(*tcp);
        tcp.reset();
        EXPECT_EQ(budget.in_use(), 3u);
    }
    EXPECT_EQ(budget.in_use(), 0u);
    EXPECT_EQ(budget.queries(), 0u);
}

// One client alone fills the budget to the last place; once another has a place, the big one
// stops where the reserve begins, and the reserve serves the small ones up to their share.
TEST(QueryBudgetTest, AClientAloneTakesAllButNotTheReserveWhileAnotherAsks) {
    {
        QueryBudget budget(16, kRules);
        const auto all = take_all(budget, kA, kUdpQueryPlaces);
        EXPECT_EQ(all.size(), 16u);
        EXPECT_FALSE(budget.try_take(kB, kUdpQueryPlaces)) << "no place is left for anyone";
    }
    QueryBudget budget(16, kRules);
    auto small = budget.try_take(kB, kUdpQueryPlaces);
    ASSERT_TRUE(small);
    const auto big = take_all(budget, kA, kUdpQueryPlaces);
    EXPECT_EQ(big.size(), 11u);
    EXPECT_EQ(budget.in_use(), 12u) << "a refused take gives its place back";
    auto second = budget.try_take(kB, kUdpQueryPlaces);
    EXPECT_TRUE(second);
    EXPECT_FALSE(budget.try_take(kB, kUdpQueryPlaces)) << "beyond its share";
    EXPECT_TRUE(budget.try_take(kC, kTcpQueryPlaces)) << "a newcomer's TCP query";
}

// An accept loop waits for a whole TCP query's places before it accepts, holding those it has.
TEST(QueryBudgetTest, UnassignedPlacesAreWaitedForThenAssignedOrGivenBack) {
    Runtime runtime(1);
    QueryBudget budget(3, ShareRules{.reserve = 2, .share = 0, .window = 30s});
    auto held = budget.try_take(kA, kTcpQueryPlaces);
    ASSERT_TRUE(held);
    auto waiting =
        boost::asio::co_spawn(runtime.executor(), budget.take_unassigned(kTcpQueryPlaces), boost::asio::use_future);
    // Once every handler posted so far has run, the waiter holds one place and waits for another.
    runtime.block_on([]() -> Task<void> {
        for (int i = 0; i < 3; ++i) {
            co_await boost::asio::post(boost::asio::use_awaitable);
        }
    }());
    EXPECT_EQ(budget.in_use(), 3u);
    EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);
    held.reset();
    ASSERT_EQ(waiting.wait_for(kStalled), std::future_status::ready);
    auto places = waiting.get();
    EXPECT_EQ(places.places(), 2u);
    EXPECT_EQ(budget.in_use(), 2u);
    // Leaves fewer than the reserve for a client over its share, but it is alone.
    auto assigned = budget.assign(kA, std::move(places));
    ASSERT_TRUE(assigned);
    EXPECT_EQ(budget.queries(), 1u);
    assigned.reset();

    auto other = budget.try_take(kB, kUdpQueryPlaces);
    ASSERT_TRUE(other);
    auto refused = budget.assign(kA, runtime.block_on(budget.take_unassigned(kTcpQueryPlaces)));
    EXPECT_FALSE(refused);
    EXPECT_EQ(budget.in_use(), 1u);
}

// A query task destroyed at the runtime's end may give its place back after the budget is gone.
TEST(QueryBudgetTest, APlaceOutlivesItsBudget) {
    auto budget = std::make_unique<QueryBudget>(4);
    auto place = budget->try_take(kA, kTcpQueryPlaces);
    ASSERT_TRUE(place);
    budget.reset();
    place.reset();
}

}  // namespace
}  // namespace tarnwick::dns
