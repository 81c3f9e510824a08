#include "async/async_mutex.hpp"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>
#include <mutex>
#include <set>
#include <thread>
#include <unistd.h>

#include "async/runtime.hpp"
#include "async/task.hpp"
#include "async/sleep.hpp"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

struct Shared {
    long counter = 0;  // changed only under the async mutex, across a suspension
    std::atomic<int> holders{0};
    std::atomic<int> overlaps{0};
    std::mutex threads_mutex;
    std::set<pid_t> threads;
};

Task<void> hammer(AsyncMutex& mutex, Shared& shared, int rounds) {
    for (int i = 0; i < rounds; ++i) {
        auto lock = co_await mutex.lock();
        if (shared.holders.fetch_add(1) != 0) {
            ++shared.overlaps;
        }
        {
            std::lock_guard guard(shared.threads_mutex);
            shared.threads.insert(::gettid());
        }
        const long seen = shared.counter;
        co_await boost::asio::post(boost::asio::use_awaitable);  // may resume on another worker
        shared.counter = seen + 1;
        shared.holders.fetch_sub(1);
    }
}

TEST(AsyncMutexTest, SerialisesHoldersAcrossSuspensionsAndThreads) {
    const unsigned workers = std::max(4u, Runtime::default_worker_count());
    Runtime runtime(workers);
    AsyncMutex mutex(runtime.executor());
    Shared shared;
    constexpr int kTasks = 64;
    constexpr int kRounds = 200;
    std::vector<std::future<void>> done;
    for (int t = 0; t < kTasks; ++t) {
        // Straight on the io_context, not on strands, so the tasks really run side by side.
        done.push_back(boost::asio::co_spawn(runtime.executor(), hammer(mutex, shared, kRounds), boost::asio::use_future));
    }
    for (auto& f : done) {
        f.get();
    }
    EXPECT_EQ(shared.counter, static_cast<long>(kTasks) * kRounds);
    EXPECT_EQ(shared.overlaps, 0);
    EXPECT_GT(shared.threads.size(), 1u);
}

TEST(AsyncMutexTest, WaitersGetTheLockInArrivalOrder) {
    Runtime runtime(2);
    AsyncMutex mutex(runtime.executor());
    auto held = mutex.try_lock();
    ASSERT_TRUE(held);
    EXPECT_FALSE(mutex.try_lock());
    std::mutex order_mutex;
    std::vector<int> order;
    std::vector<JoinHandle> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.push_back(spawn_task(runtime.executor(), "waiter", [](AsyncMutex& m, std::mutex& om, std::vector<int>& o, int id) -> Task<void> {
            auto lock = co_await m.lock();
            std::lock_guard guard(om);
            o.push_back(id);
        }(mutex, order_mutex, order, i)));
        runtime.block_on(sleep_for(10ms));  // let it queue before the next one
    }
    EXPECT_TRUE(order.empty());
    held->unlock();
    for (auto& w : waiters) {
        runtime.block_on(w.join());
    }
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_TRUE(mutex.try_lock());
}

TEST(AsyncMutexTest, CancelledWaitLeavesTheMutexAsItWas) {
    Runtime runtime(2);
    AsyncMutex mutex(runtime.executor());
    auto held = mutex.try_lock();
    ASSERT_TRUE(held);
    const auto first = runtime.block_on([](AsyncMutex& m) -> Task<std::size_t> {
        auto r = co_await (m.lock() || sleep_for(10ms));
        co_return r.index();
    }(mutex));
    EXPECT_EQ(first, 1u);
    EXPECT_FALSE(mutex.try_lock());
    held->unlock();
    EXPECT_TRUE(mutex.try_lock());  // the cancelled waiter did not take it
}

TEST(AsyncGuardedTest, ValueIsReachedThroughTheLock) {
    Runtime runtime(2);
    AsyncGuarded<std::string> guarded(runtime.executor(), "old");
    runtime.block_on([](AsyncGuarded<std::string>& g) -> Task<void> {
        {
            auto value = co_await g.lock();
            *value = "new";
        }
        auto again = co_await g.lock();
        EXPECT_EQ(*again, "new");
        EXPECT_EQ(again->size(), 3u);
    }(guarded));
}

}  // namespace
}  // namespace tarnwick
