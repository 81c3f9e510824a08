#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>
#include <future>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

#include "async/in_flight_limit.hpp"
#include "async/runtime.hpp"
#include "async/task.hpp"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;

// Far above any wait a passing test has; reaching it means a waiter was never woken.
constexpr auto kStalled = 20s;

TEST(InFlightLimitTest, TryAcquireGivesAtMostCapacityAndEveryPermitBackOnce) {
    for (const std::size_t capacity : {0u, 1u, 3u}) {
        SCOPED_TRACE(capacity);
        InFlightLimit limit(capacity);
        std::vector<InFlightPermit> held;
        while (auto permit = limit.try_acquire()) {
            held.push_back(std::move(*permit));
            ASSERT_LE(held.size(), capacity);
        }
        EXPECT_EQ(held.size(), capacity);
        EXPECT_EQ(limit.in_use(), capacity);
        if (capacity == 0) {
            continue;
        }
        // Moving a permit keeps one place taken; releasing it and then destroying the empty one
        // gives the place back once.
        InFlightPermit moved = std::move(held.back());
        held.pop_back();
        EXPECT_EQ(limit.in_use(), capacity);
        moved.release();
        EXPECT_FALSE(moved);
        EXPECT_EQ(limit.in_use(), capacity - 1);
        moved = std::move(*limit.try_acquire());
        EXPECT_FALSE(limit.try_acquire());
        held.clear();
        moved = InFlightPermit();
        EXPECT_EQ(limit.in_use(), 0u);
    }
}

// Places joined into one permit go back together, and each wakes a waiter of its own.
TEST(InFlightLimitTest, JoinedPermitsGiveBackEveryPlaceAtOnce) {
    InFlightLimit limit(3);
    InFlightPermit joined;
    joined.join(InFlightPermit());
    EXPECT_FALSE(joined);
    joined.join(std::move(*limit.try_acquire()));
    joined.join(std::move(*limit.try_acquire()));
    EXPECT_EQ(joined.places(), 2u);
    EXPECT_EQ(limit.in_use(), 2u);
    EXPECT_EQ(limit.available(), 1u);
    InFlightPermit moved = std::move(joined);
    EXPECT_EQ(joined.places(), 0u);
    EXPECT_EQ(moved.places(), 2u);
    auto last = limit.try_acquire();
    ASSERT_TRUE(last);

    Runtime runtime(2);
    std::vector<std::future<void>> waiters;
    for (int i = 0; i < 2; ++i) {
        waiters.push_back(boost::asio::co_spawn(
            runtime.executor(), [](InFlightLimit& l) -> Task<void> { auto permit = co_await l.acquire(); }(limit),
            boost::asio::use_future));
    }
    moved.release();
    EXPECT_EQ(moved.places(), 0u);
    for (auto& waiter : waiters) {
        ASSERT_EQ(waiter.wait_for(kStalled), std::future_status::ready);
    }
    last->release();
    EXPECT_EQ(limit.in_use(), 0u);
}

struct Occupancy {
    std::atomic<std::size_t> now{0};
    std::atomic<std::size_t> most{0};
    std::atomic<std::size_t> dropped{0};

    void enter() {
        const auto inside = now.fetch_add(1) + 1;
        auto seen = most.load();
        while (inside > seen && !most.compare_exchange_weak(seen, inside)) {
        }
    }
    void leave() { now.fetch_sub(1); }
};

// Half the tasks wait for their permits, half drop a round when none is free; each holds its permit
// across a suspension that may move it to another worker.
Task<void> contend(InFlightLimit& limit, Occupancy& occupancy, int rounds, bool waits) {
    for (int i = 0; i < rounds; ++i) {
        InFlightPermit permit;
        if (waits) {
            permit = co_await limit.acquire();
        } else if (auto free = limit.try_acquire()) {
            permit = std::move(*free);
        } else {
            ++occupancy.dropped;
            co_await boost::asio::post(boost::asio::use_awaitable);
            continue;
        }
        occupancy.enter();
        co_await boost::asio::post(boost::asio::use_awaitable);
        occupancy.leave();
    }
}

TEST(InFlightLimitTest, BoundHoldsUnderConcurrencyAndNoWaiterIsLeftBehind) {
    Runtime runtime(std::max(4u, Runtime::default_worker_count()));
    constexpr std::size_t kCapacity = 3;
    InFlightLimit limit(kCapacity);
    Occupancy occupancy;
    std::vector<std::future<void>> done;
    for (int t = 0; t < 48; ++t) {
        done.push_back(boost::asio::co_spawn(runtime.executor(), contend(limit, occupancy, 300, t % 2 == 0),
                                             boost::asio::use_future));
    }
    for (auto& task : done) {
        ASSERT_EQ(task.wait_for(kStalled), std::future_status::ready);
        task.get();
    }
    EXPECT_LE(occupancy.most, kCapacity);
    EXPECT_GE(occupancy.most, 1u);
    EXPECT_EQ(limit.in_use(), 0u);
}

Task<int> take_and_report(InFlightLimit& limit, std::atomic<int>& served, int id) {
    auto permit = co_await limit.acquire();
    ++served;
    co_return id;
}

// Permits given back on threads outside the runtime wake the waiters, one per permit.
TEST(InFlightLimitTest, WaitersWakeWhenPermitsAreReleasedFromAnyThread) {
    Runtime runtime(2);
    InFlightLimit limit(2);
    auto first = limit.try_acquire();
    auto second = limit.try_acquire();
    ASSERT_TRUE(first && second);
    std::atomic<int> served{0};
    std::vector<std::future<int>> waiters;
    for (int id = 0; id < 4; ++id) {
        waiters.push_back(
            boost::asio::co_spawn(runtime.executor(), take_and_report(limit, served, id), boost::asio::use_future));
    }
    EXPECT_EQ(served, 0);
    std::thread one([permit = std::move(*first)]() mutable { permit.release(); });
    std::thread two([permit = std::move(*second)]() mutable { permit = InFlightPermit(); });
    one.join();
    two.join();
    for (auto& waiter : waiters) {
        ASSERT_EQ(waiter.wait_for(kStalled), std::future_status::ready);
    }
    EXPECT_EQ(served, 4);
    EXPECT_EQ(limit.in_use(), 0u);
}

// The cancelled waiter ends with operation_aborted and never takes a permit later.
TEST(InFlightLimitTest, CancelledAcquireTakesNoPermit) {
    Runtime runtime(2);
    InFlightLimit limit(1);
    auto held = limit.try_acquire();
    ASSERT_TRUE(held);
    auto waiter = spawn_task(runtime.executor(), "waiter",
                             [](InFlightLimit& l) -> Task<void> { auto permit = co_await l.acquire(); }(limit));
    waiter.cancel();
    EXPECT_EQ(runtime.block_on(waiter.join()), TaskOutcome::Cancelled);
    EXPECT_EQ(limit.in_use(), 1u);
    held->release();
    EXPECT_EQ(limit.in_use(), 0u);
    EXPECT_TRUE(limit.try_acquire());
}

// A release picks a waiter whose cancellation has already ended its wait but who has not resumed:
// that waiter must hand the wake-up on, or the next waiter sleeps beside a free permit.
TEST(InFlightLimitTest, WakeUpThatMeetsACancelledWaiterGoesToTheNext) {
    namespace asio = boost::asio;
    Runtime runtime(1);  // one thread: the emission and the release run before either waiter resumes
    InFlightLimit limit(1);
    auto held = limit.try_acquire();
    ASSERT_TRUE(held);
    std::atomic<int> served{0};
    asio::cancellation_signal signal;
    auto cancelled = asio::co_spawn(runtime.executor(), take_and_report(limit, served, 0),
                                    asio::bind_cancellation_slot(signal.slot(), asio::use_future));
    auto next = asio::co_spawn(runtime.executor(), take_and_report(limit, served, 1), asio::use_future);
    // Both queued, in this order, once every handler posted so far has run.
    runtime.block_on([]() -> Task<void> {
        for (int i = 0; i < 3; ++i) {
            co_await asio::post(asio::use_awaitable);
        }
    }());
    ASSERT_EQ(served, 0);
    asio::post(runtime.executor(), [&] {
        signal.emit(asio::cancellation_type::terminal);
        held->release();
    });
    ASSERT_EQ(next.wait_for(kStalled), std::future_status::ready);
    EXPECT_EQ(next.get(), 1);
    try {
        cancelled.get();
        ADD_FAILURE() << "the cancelled waiter took a permit";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), asio::error::operation_aborted);
    }
    EXPECT_EQ(served, 1);
    EXPECT_EQ(limit.in_use(), 0u);
}

}  // namespace
}  // namespace tarnwick
