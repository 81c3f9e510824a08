#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "async/doorbell.hpp"
#include "async/runtime.hpp"
#include "async/sleep.hpp"
#include "async/task.hpp"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

// Asio 1.81's concurrent_channel refuses a ring sent right after its only waiter was cancelled, and
// the next wait then sleeps through it.
TEST(DoorbellTest, RingAfterACancelledWaitWakesTheNextWait) {
    Runtime runtime(2);
    Doorbell bell;
    const auto outcome = runtime.block_on([](Doorbell& waiting) -> Task<std::pair<std::size_t, std::size_t>> {
        auto first = co_await (waiting.async_wait(boost::asio::use_awaitable) || sleep_for(10ms));
        waiting.ring();
        auto second = co_await (waiting.async_wait(boost::asio::use_awaitable) || sleep_for(5s));
        co_return std::pair{first.index(), second.index()};
    }(bell));
    EXPECT_EQ(outcome.first, 1u);   // the first wait lost to the timer
    EXPECT_EQ(outcome.second, 0u);  // the ring woke the second
}

TEST(DoorbellTest, KeepsOneRingAndWakesFromAnotherThread) {
    Runtime runtime(2);
    Doorbell bell;
    bell.ring();
    bell.ring();  // still one ring
    runtime.block_on(bell.async_wait(boost::asio::use_awaitable));
    const auto timed_out = runtime.block_on([](Doorbell& waiting) -> Task<bool> {
        auto r = co_await (waiting.async_wait(boost::asio::use_awaitable) || sleep_for(20ms));
        co_return r.index() == 1;
    }(bell));
    EXPECT_TRUE(timed_out);
    std::thread ringer([&bell] {
        std::this_thread::sleep_for(20ms);
        bell.ring();
    });
    runtime.block_on(bell.async_wait(boost::asio::use_awaitable));
    ringer.join();
}

// The coroutine form: a wait cancelled with its task ends it as cancelled and takes no ring along.
TEST(DoorbellTest, CancelledWaitEndsItsTaskAsCancelledAndKeepsTheNextRing) {
    Runtime runtime(2);
    Doorbell bell;
    auto waiter = spawn_task(runtime.executor(), "waiter", [](Doorbell& b) -> Task<void> { co_await b.wait(); }(bell));
    waiter.cancel();  // after the wait has begun: both go through the task's strand in order
    EXPECT_EQ(runtime.block_on(waiter.join()), TaskOutcome::Cancelled);
    bell.ring();
    const auto next = runtime.block_on([](Doorbell& b) -> Task<std::size_t> {
        auto r = co_await (b.wait() || sleep_for(5s));
        co_return r.index();
    }(bell));
    EXPECT_EQ(next, 0u);
}

}  // namespace
}  // namespace tarnwick
