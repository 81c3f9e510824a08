#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

#include "async/async_event.hpp"
#include "async/runtime.hpp"
#include "async/sleep.hpp"
#include "async/task.hpp"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

Task<void> wait_and_count(AsyncEvent& event, std::atomic<int>& woken) {
    co_await event.wait();
    ++woken;
}

// Set from a plain thread while many wait on the pool: every waiter wakes, and so does a wait that
// begins after the set.
TEST(AsyncEventTest, SetWakesEveryWaiterAndLaterWaitsReturnAtOnce) {
    Runtime runtime(4);
    AsyncEvent event;
    std::atomic<int> woken{0};
    constexpr int kWaiters = 64;
    std::vector<JoinHandle> waiters;
    for (int i = 0; i < kWaiters; ++i) {
        waiters.push_back(spawn_task(runtime.executor(), "waiter", wait_and_count(event, woken)));
    }
    std::thread setter([&event] { event.set(); });
    setter.join();
    for (const auto& waiter : waiters) {
        EXPECT_EQ(runtime.block_on(waiter.join()), TaskOutcome::Succeeded);
    }
    EXPECT_EQ(woken.load(), kWaiters);
    EXPECT_TRUE(event.is_set());
    runtime.block_on(event.wait());
}

// A wait that loses to a timer leaves nothing behind, and the event still wakes the next one.
TEST(AsyncEventTest, ACancelledWaitLeavesTheEventAsItWas) {
    Runtime runtime(2);
    AsyncEvent event;
    const auto first = runtime.block_on([](AsyncEvent& waited) -> Task<std::size_t> {
        auto raced = co_await (waited.wait() || sleep_for(10ms));
        co_return raced.index();
    }(event));
    EXPECT_EQ(first, 1u);
    EXPECT_FALSE(event.is_set());

    auto next =
        spawn_task(runtime.executor(), "next", [](AsyncEvent& waited) -> Task<void> { co_await waited.wait(); }(event));
    event.set();
    event.set();  // a second set changes nothing
    EXPECT_EQ(runtime.block_on(next.join()), TaskOutcome::Succeeded);
}

}  // namespace
}  // namespace tarnwick
