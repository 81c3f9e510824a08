#include "async/async_mutex.hpp"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <unistd.h>
#include <variant>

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

// Lets every handler queued so far run; with one worker, a task spawned before has then reached its
// first suspension (a waiter is then queued on the mutex).
void settle(Runtime& runtime) {
    for (int i = 0; i < 3; ++i) {
        runtime.block_on([]() -> Task<void> { co_await boost::asio::post(boost::asio::use_awaitable); }());
    }
}

// The task's outcome, or nothing when it is still running after `limit` (a stalled mutex).
std::optional<TaskOutcome> join_within(Runtime& runtime, const JoinHandle& task,
                                       std::chrono::steady_clock::duration limit = 10s) {
    auto raced = runtime.block_on([](JoinHandle t, std::chrono::steady_clock::duration l)
                                      -> Task<std::variant<TaskOutcome, std::monostate>> {
        co_return co_await (t.join() || sleep_for(l));
    }(task, limit));
    if (raced.index() != 0) {
        return std::nullopt;
    }
    return std::get<0>(raced);
}

struct Turns {
    std::mutex mutex;
    std::vector<int> order;  // the waiters that took the lock, in the order they took it
};

Task<void> take_turn(AsyncMutex& mutex, Turns& turns, int id) {
    auto lock = co_await mutex.lock();
    std::lock_guard guard(turns.mutex);
    turns.order.push_back(id);
}

// A waiter cancelled while queued, wherever it stands in the queue, leaves it: it never takes the
// lock later, and the waiters behind it get their turns as if it had never queued.
TEST(AsyncMutexTest, CancelledQueuedWaiterNeverTakesTheLockNorBlocksTheNext) {
    struct Case {
        std::vector<int> cancelled;
        std::vector<int> order;
    };
    const Case cases[] = {
        {{0}, {1, 2}},
        {{1}, {0, 2}},
        {{2}, {0, 1}},
        {{0, 1}, {2}},
        {{0, 1, 2}, {}},
    };
    Runtime runtime(1);
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.cancelled));
        AsyncMutex mutex;
        Turns turns;
        auto held = mutex.try_lock();
        ASSERT_TRUE(held);
        std::vector<JoinHandle> waiters;
        for (int id = 0; id < 3; ++id) {
            waiters.push_back(spawn_task(runtime.executor(), "waiter", take_turn(mutex, turns, id)));
            settle(runtime);
        }
        for (const int id : c.cancelled) {
            waiters[static_cast<std::size_t>(id)].cancel();
            EXPECT_EQ(join_within(runtime, waiters[static_cast<std::size_t>(id)]), TaskOutcome::Cancelled);
        }
        EXPECT_FALSE(mutex.try_lock());
        held->unlock();
        for (const auto& waiter : waiters) {
            EXPECT_TRUE(join_within(runtime, waiter));
        }
        EXPECT_EQ(turns.order, c.order);
        EXPECT_TRUE(mutex.try_lock());
    }
}

// The holder hands the lock to a waiter whose cancellation has already completed its wait but who
// has not resumed yet: the waiter must pass the lock on rather than keep it or drop it.
TEST(AsyncMutexTest, TurnThatComesAsTheWaitIsCancelledGoesToTheNext) {
    namespace asio = boost::asio;
    Runtime runtime(1);
    AsyncMutex mutex;
    Turns turns;
    auto held = mutex.try_lock();
    ASSERT_TRUE(held);
    const Executor strand = asio::make_strand(runtime.executor());
    asio::cancellation_signal signal;
    std::promise<std::exception_ptr> first_end;
    asio::co_spawn(strand, take_turn(mutex, turns, 0),
                   asio::bind_cancellation_slot(signal.slot(), [&first_end](std::exception_ptr failure) {
                       first_end.set_value(failure);
                   }));
    settle(runtime);
    auto second = spawn_task(runtime.executor(), "second", take_turn(mutex, turns, 1));
    settle(runtime);
    // On the first waiter's strand, in this order: the cancellation completes its wait (its resumption
    // is queued behind), then the holder unlocks while it still stands first in the queue.
    asio::post(strand, [&signal] { signal.emit(asio::cancellation_type::terminal); });
    asio::post(strand, [&held] { held->unlock(); });
    const std::exception_ptr failure = first_end.get_future().get();
    ASSERT_TRUE(failure);
    EXPECT_THROW(std::rethrow_exception(failure), boost::system::system_error);
    EXPECT_EQ(join_within(runtime, second), TaskOutcome::Succeeded);
    EXPECT_EQ(turns.order, (std::vector<int>{1}));
    EXPECT_TRUE(mutex.try_lock());
}

// Many tasks racing their lock waits against short timers on every worker: whatever each race
// gives, no two holders overlap, every lock taken is released, and the mutex ends up free.
TEST(AsyncMutexTest, WaitsLostToTimersNeverOverlapOrStall) {
    Runtime runtime(std::max(4u, Runtime::default_worker_count()));
    AsyncMutex mutex;
    Shared shared;
    std::atomic<long> taken{0};
    constexpr int kTasks = 32;
    constexpr int kRounds = 100;
    std::vector<JoinHandle> tasks;
    for (int t = 0; t < kTasks; ++t) {
        tasks.push_back(spawn_task(runtime.executor(), "racer",
                                   [](AsyncMutex& m, Shared& sh, std::atomic<long>& n, int seed) -> Task<void> {
                                       for (int i = 0; i < kRounds; ++i) {
                                           const auto limit = std::chrono::microseconds((seed * 7 + i * 13) % 60);
                                           auto raced = co_await (m.lock() || sleep_for(limit));
                                           if (raced.index() != 0) {
                                               continue;
                                           }
                                           auto lock = std::move(std::get<0>(raced));
                                           if (sh.holders.fetch_add(1) != 0) {
                                               ++sh.overlaps;
                                           }
                                           const long seen = sh.counter;
                                           co_await boost::asio::post(boost::asio::use_awaitable);
                                           sh.counter = seen + 1;
                                           sh.holders.fetch_sub(1);
                                           ++n;
                                       }
                                   }(mutex, shared, taken, t)));
    }
    for (const auto& task : tasks) {
        EXPECT_EQ(join_within(runtime, task), TaskOutcome::Succeeded);
    }
    EXPECT_EQ(shared.overlaps, 0);
    EXPECT_EQ(shared.counter, taken.load());
    EXPECT_GT(taken.load(), 0);
    EXPECT_TRUE(mutex.try_lock());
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
