#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unistd.h>
#include <variant>

#include "async/async_mutex.hpp"
#include "async/runtime.hpp"
#include "async/sleep.hpp"
#include "async/task.hpp"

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
    auto raced = runtime.block_on(
        [](JoinHandle t, std::chrono::steady_clock::duration l) -> Task<std::variant<TaskOutcome, std::monostate>> {
            co_return co_await (t.join() || sleep_for(l));
        }(task, limit));
    if (raced.index() != 0) {
        return std::nullopt;
    }
    return std::get<0>(raced);
}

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
    AsyncMutex mutex;
    Shared shared;
    constexpr int kTasks = 64;
    constexpr int kRounds = 200;
    std::vector<JoinHandle> tasks;
    for (int t = 0; t < kTasks; ++t) {
        tasks.push_back(spawn_task(runtime.executor(), "hammer", hammer(mutex, shared, kRounds)));
    }
    for (const auto& task : tasks) {
        EXPECT_EQ(join_within(runtime, task), TaskOutcome::Succeeded);
    }
    EXPECT_EQ(shared.counter, static_cast<long>(kTasks) * kRounds);
    EXPECT_EQ(shared.overlaps, 0);
    EXPECT_GT(shared.threads.size(), 1u);
    EXPECT_TRUE(mutex.try_lock());
}

TEST(AsyncMutexTest, CancelledWaitLeavesTheMutexAsItWas) {
    Runtime runtime(2);
    AsyncMutex mutex;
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

struct Turns {
    std::mutex mutex;
    std::vector<int> order;  // the waiters that took the lock, in the order they took it
};

Task<void> take_turn(AsyncMutex& mutex, Turns& turns, int id) {
    auto lock = co_await mutex.lock();
    std::lock_guard guard(turns.mutex);
    turns.order.push_back(id);
}

// Waiters 0, 1 and 2 queued in that order behind the held lock.
std::vector<JoinHandle> queue_three_waiters(Runtime& runtime, AsyncMutex& mutex, Turns& turns) {
    std::vector<JoinHandle> waiters;
    for (int id = 0; id < 3; ++id) {
        waiters.push_back(spawn_task(runtime.executor(), "waiter", take_turn(mutex, turns, id)));
        settle(runtime);
    }
    return waiters;
}

// With nobody else asking, each unlock wakes the waiter that came first, and it takes the lock.
TEST(AsyncMutexTest, WaitersAreWokenInArrivalOrder) {
    Runtime runtime(1);
    AsyncMutex mutex;
    Turns turns;
    auto held = mutex.try_lock();
    ASSERT_TRUE(held);
    const auto waiters = queue_three_waiters(runtime, mutex, turns);
    EXPECT_TRUE(turns.order.empty());
    held->unlock();
    for (const auto& waiter : waiters) {
        EXPECT_EQ(join_within(runtime, waiter), TaskOutcome::Succeeded);
    }
    EXPECT_EQ(turns.order, (std::vector<int>{0, 1, 2}));
    EXPECT_TRUE(mutex.try_lock());
}

// Runs `fn` on `strand` and returns once it has run: whatever was queued there before has run too.
void run_on(const Executor& strand, std::function<void()> fn) {
    std::promise<void> ran;
    boost::asio::post(strand, [&] {
        fn();
        ran.set_value();
    });
    ran.get_future().get();
}

// Unlocking frees the lock before the woken waiter runs: a newcomer in that gap takes it at once
// rather than queueing behind a waiter still waiting for its thread (no convoy), and the waiter gets
// it after.
TEST(AsyncMutexTest, NewcomerTakesAFreedLockBeforeTheWokenWaiterRuns) {
    namespace asio = boost::asio;
    Runtime runtime(1);
    AsyncMutex mutex;
    Turns turns;
    auto held = mutex.try_lock();
    ASSERT_TRUE(held);
    const Executor strand = asio::make_strand(runtime.executor());
    auto waiter = asio::co_spawn(strand, take_turn(mutex, turns, 0), asio::use_future);
    run_on(strand, [] {});
    // On the waiter's strand, so it cannot run before the newcomer is done.
    run_on(strand, [&] {
        held->unlock();
        const auto newcomer = mutex.try_lock();
        EXPECT_TRUE(newcomer);
        std::lock_guard guard(turns.mutex);
        turns.order.push_back(-1);
    });
    waiter.get();
    EXPECT_EQ(turns.order, (std::vector<int>{-1, 0}));
    EXPECT_TRUE(mutex.try_lock());
}

// A waiter cancelled while queued, wherever it stands in the queue, leaves it: it never takes the
// lock later, and the waiters behind it get their turns as if it had never queued.
TEST(AsyncMutexTest, CancelledQueuedWaiterNeverTakesTheLockNorBlocksTheNext) {
    struct Case {
        std::vector<int> cancelled;
        std::vector<int> order;
    };
    const Case cases[] = {
        {{0}, {1, 2}}, {{1}, {0, 2}}, {{2}, {0, 1}}, {{0, 1}, {2}}, {{0, 1, 2}, {}},
    };
    Runtime runtime(1);
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.cancelled));
        AsyncMutex mutex;
        Turns turns;
        auto held = mutex.try_lock();
        ASSERT_TRUE(held);
        const auto waiters = queue_three_waiters(runtime, mutex, turns);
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

// The first waiter's cancellation meets what the holder's unlock gives it: a wake-up, the lock
// itself, or a wake-up beaten by a newcomer. Whichever it was, the cancelled waiter ends cancelled
// without the lock, and what it was given reaches the second waiter.
TEST(AsyncMutexTest, WakeUpOrLockThatMeetsACancellationGoesToTheNext) {
    namespace asio = boost::asio;
    enum class Meets { WakeUp, HandedLock, WakeUpBeatenByNewcomer };
    for (const Meets meets : {Meets::WakeUp, Meets::HandedLock, Meets::WakeUpBeatenByNewcomer}) {
        SCOPED_TRACE(static_cast<int>(meets));
        Runtime runtime(1);
        AsyncMutex mutex;
        Turns turns;
        auto held = mutex.try_lock();
        ASSERT_TRUE(held);
        const Executor strand = asio::make_strand(runtime.executor());
        asio::cancellation_signal signal;
        std::promise<std::exception_ptr> first_end;
        asio::co_spawn(strand, take_turn(mutex, turns, 0),
                       asio::bind_cancellation_slot(
                           signal.slot(), [&first_end](std::exception_ptr failure) { first_end.set_value(failure); }));
        run_on(strand, [] {});
        auto second = spawn_task(runtime.executor(), "second", take_turn(mutex, turns, 1));
        settle(runtime);
        std::optional<AsyncLock> newcomer;
        // On the first waiter's strand, so all of it happens before the first waiter resumes.
        run_on(strand, [&] {
            switch (meets) {
                case Meets::WakeUp:
                    // The cancellation completes the wait (its resumption is queued), then the wake-up comes.
                    signal.emit(asio::cancellation_type::terminal);
                    held->unlock();
                    break;
                case Meets::HandedLock:
                    signal.emit(asio::cancellation_type::terminal);
                    held->unlock();
                    // Newcomers pass the first waiter over until the mutex hands itself to it.
                    for (int i = 0; i <= AsyncMutex::kPassesBeforeHandOff; ++i) {
                        if (!mutex.try_lock()) {
                            break;
                        }
                    }
                    EXPECT_FALSE(mutex.try_lock());
                    break;
                case Meets::WakeUpBeatenByNewcomer:
                    // The wake-up completes the wait, a newcomer takes the lock, then the cancellation
                    // comes: the first waiter finds the lock taken and is cancelled as it waits again.
                    held->unlock();
                    newcomer = mutex.try_lock();
                    EXPECT_TRUE(newcomer);
                    signal.emit(asio::cancellation_type::terminal);
                    break;
            }
        });
        const std::exception_ptr failure = first_end.get_future().get();
        run_on(strand, [&newcomer] { newcomer.reset(); });
        ASSERT_TRUE(failure);
        EXPECT_THROW(std::rethrow_exception(failure), boost::system::system_error);
        EXPECT_EQ(join_within(runtime, second), TaskOutcome::Succeeded);
        EXPECT_EQ(turns.order, (std::vector<int>{1}));
        EXPECT_TRUE(mutex.try_lock());
    }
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

struct ShortHolders {
    std::atomic<bool> stop{false};
    std::atomic<long> acquisitions{0};
    std::promise<void> busy;  // set once they have been at it for a while
};

Task<void> hold_briefly_in_a_loop(AsyncMutex& mutex, ShortHolders& holders) {
    while (!holders.stop) {
        auto lock = co_await mutex.lock();
        if (holders.acquisitions.fetch_add(1) == 1000) {
            holders.busy.set_value();
        }
        co_await boost::asio::post(boost::asio::use_awaitable);
    }
}

Task<long> acquisitions_when_taken(AsyncMutex& mutex, const ShortHolders& holders) {
    auto lock = co_await mutex.lock();
    co_return holders.acquisitions.load();
}

// A stream of short holders that take the lock again as soon as they drop it never keeps a waiter
// out for long: queued behind all of them, it gets the lock within a bounded number of their
// acquisitions (each one ahead of it, then itself, is passed over only so often).
TEST(AsyncMutexTest, WaiterIsNotStarvedByAStreamOfShortHolders) {
    namespace asio = boost::asio;
    constexpr int kHolders = 8;
    constexpr long kBound = (kHolders + 1) * (AsyncMutex::kPassesBeforeHandOff + 1);
    Runtime runtime(std::max(4u, Runtime::default_worker_count()));
    AsyncMutex mutex;
    ShortHolders holders;
    std::vector<JoinHandle> tasks;
    for (int i = 0; i < kHolders; ++i) {
        tasks.push_back(spawn_task(runtime.executor(), "holder", hold_briefly_in_a_loop(mutex, holders)));
    }
    if (holders.busy.get_future().wait_for(10s) != std::future_status::ready) {
        holders.stop = true;
        FAIL() << "the holders stalled";
    }
    const Executor strand = asio::make_strand(runtime.executor());
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        // Queued while the test holds the lock, so every holder may stand ahead of it.
        auto held = runtime.block_on(
            [](AsyncMutex& m) -> Task<std::optional<AsyncLock>> { co_return co_await m.lock(); }(mutex));
        auto taken = asio::co_spawn(strand, acquisitions_when_taken(mutex, holders), asio::use_future);
        run_on(strand, [] {});
        const long before = holders.acquisitions.load();
        held->unlock();
        const bool in_time = taken.wait_for(10s) == std::future_status::ready;
        if (!in_time) {
            holders.stop = true;  // let it through, so the frame outlives nothing it refers to
        }
        const long others = taken.get() - before;
        ASSERT_TRUE(in_time) << "still waiting after " << others << " acquisitions by others";
        EXPECT_LE(others, kBound);
    }
    holders.stop = true;
    for (const auto& task : tasks) {
        EXPECT_EQ(join_within(runtime, task), TaskOutcome::Succeeded);
    }
    EXPECT_TRUE(mutex.try_lock());
}

Task<void> contend(AsyncMutex& mutex, Shared& shared, int rounds, bool suspend_inside, int seed) {
    for (int i = 0; i < rounds; ++i) {
        // Newcomers both ways: some try first and queue only when that fails.
        std::optional<AsyncLock> lock = (seed + i) % 3 == 0 ? mutex.try_lock() : std::nullopt;
        if (!lock) {
            lock = co_await mutex.lock();
        }
        if (shared.holders.fetch_add(1) != 0) {
            ++shared.overlaps;
        }
        const long seen = shared.counter;
        if (suspend_inside) {
            co_await boost::asio::post(boost::asio::use_awaitable);
        }
        shared.counter = seen + 1;
        shared.holders.fetch_sub(1);
        if (!suspend_inside && i % 2 == 0) {
            co_await boost::asio::post(boost::asio::use_awaitable);  // drop the lock, then move threads
        }
    }
}

// Many tasks on every worker taking the lock in tight loops: every waiter that is queued is woken
// in the end (a lost wake-up stalls a task), and the mutex ends up free.
TEST(AsyncMutexTest, NoWakeUpIsLostUnderHeavyContention) {
    for (const bool suspend_inside : {false, true}) {
        SCOPED_TRACE(suspend_inside ? "holding across a suspension" : "holding without suspending");
        Runtime runtime(std::max(4u, Runtime::default_worker_count()));
        AsyncMutex mutex;
        Shared shared;
        constexpr int kTasks = 256;
        constexpr int kRounds = 100;
        std::vector<JoinHandle> tasks;
        for (int t = 0; t < kTasks; ++t) {
            tasks.push_back(
                spawn_task(runtime.executor(), "contender", contend(mutex, shared, kRounds, suspend_inside, t)));
        }
        for (const auto& task : tasks) {
            EXPECT_EQ(join_within(runtime, task), TaskOutcome::Succeeded);
        }
        EXPECT_EQ(shared.overlaps, 0);
        EXPECT_EQ(shared.counter, static_cast<long>(kTasks) * kRounds);
        EXPECT_TRUE(mutex.try_lock());
    }
}

TEST(AsyncGuardedTest, ValueIsReachedThroughTheLock) {
    Runtime runtime(2);
    AsyncGuarded<std::string> guarded(std::string("old"));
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
