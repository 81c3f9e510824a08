/*
 * Tests of Runtime. block_on drives a Task to its value or rethrows its exception, and tasks run
 * on a fixed set of worker threads distinct from the caller. run_blocking moves a call onto the
 * blocking executor and resumes the awaiter on a worker. Exceptions escaping posted handlers are
 * logged without ending the thread. Cancellation and within() time limits wait for a blocking call
 * that is already running.
 */
#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "async/run_blocking.hpp"
#include "async/runtime.hpp"
#include "async/sleep.hpp"
#include "async/task.hpp"
#include "async/time_limit.hpp"
#include "common/error.hpp"
#include "support/escaped_exceptions.hpp"
#include "support/log_capture.hpp"

namespace tarnwick {
namespace {

Task<int> add(int a, int b) { co_return a + b; }
// The unreachable co_return makes this a coroutine, so the throw is carried by the returned task
// and rethrown by block_on rather than thrown by the call itself.
Task<void> fail() {
    throw Error("boom");
    co_return;
}

TEST(RuntimeTest, BlockOnReturnsResultOrRethrows) {
    Runtime runtime(2);
    EXPECT_EQ(runtime.block_on(add(2, 3)), 5);
    try {
        runtime.block_on(fail());
        FAIL() << "no exception";
    } catch (const Error& error) {
        EXPECT_EQ(error.inline_text(), "boom");
    }
}

TEST(RuntimeTest, OneWorkerThreadEachAndTasksRunOnThem) {
    Runtime runtime(4);
    const auto& tids = runtime.worker_thread_ids();
    ASSERT_EQ(tids.size(), 4u);
    // Four distinct ids, none of them the test thread's: block_on does not run tasks on its
    // caller.
    EXPECT_EQ(std::set<pid_t>(tids.begin(), tids.end()).size(), 4u);
    EXPECT_EQ(std::count(tids.begin(), tids.end(), ::gettid()), 0);
    const pid_t ran_on = runtime.block_on([]() -> Task<pid_t> { co_return ::gettid(); }());
    EXPECT_NE(std::find(tids.begin(), tids.end(), ran_on), tids.end());
    EXPECT_GE(Runtime::default_worker_count(), 1u);
}

TEST(RuntimeTest, BlockingWorkRunsOffTheWorkersAndResumesOnThem) {
    Runtime runtime(2);
    const auto& workers = runtime.worker_thread_ids();
    struct Seen {
        pid_t blocking = 0;
        pid_t resumed = 0;
        int value = 0;
    };
    const Seen seen = runtime.block_on([](Executor pool) -> Task<Seen> {
        Seen s;
        // s lives in the coroutine frame, and the blocking call writes into it by reference.
        s.value = co_await run_blocking(pool, [&s] {
            s.blocking = ::gettid();
            return 42;
        });
        s.resumed = ::gettid();
        co_return s;
    }(runtime.blocking_executor()));
    EXPECT_EQ(seen.value, 42);
    // The blocking call ran on none of the workers, yet the code after co_await resumed on one of
    // them.
    EXPECT_EQ(std::find(workers.begin(), workers.end(), seen.blocking), workers.end());
    EXPECT_NE(std::find(workers.begin(), workers.end(), seen.resumed), workers.end());

    // An exception from the blocking function travels through the awaiting task out of block_on.
    EXPECT_THROW(
        runtime.block_on(run_blocking(runtime.blocking_executor(), []() -> int { throw std::runtime_error("x"); })),
        std::runtime_error);
}

// A function that owns memory reaches the pool once and is destroyed once (the sanitizer build
// reports a double free otherwise).
TEST(RuntimeTest, RunBlockingOwnsItsFunctionOnce) {
    Runtime runtime(2);
    const auto total = runtime.block_on([](Executor pool) -> Task<std::size_t> {
        std::vector<std::string> texts(64, std::string(100, 'x'));
        // The vector is moved into the lambda and the lambda into run_blocking. 64 strings of 100
        // characters give 6400.
        auto sum = [texts = std::move(texts)] {
            std::size_t n = 0;
            for (const auto& text : texts)
                n += text.size();
            return n;
        };
        co_return co_await run_blocking(pool, std::move(sum));
    }(runtime.blocking_executor()));
    EXPECT_EQ(total, 6400U);
}

// A handler that throws on a worker or on the blocking pool is logged with its chain, and the thread
// runs the next handler: one worker, and more throws than the pool has threads.
TEST(RuntimeTest, AnExceptionThatEscapesAHandlerIsLoggedAndTheThreadRunsOn) {
    // Captures Error-level records for the whole test; they are read only after the runtime below
    // has been destroyed.
    testing::LogCapture log(log::Level::Error);
    {
        Runtime runtime(1);
        const auto throw_from = [](std::string where) {
            return [where] { throw Error(where).context("handler failed"); };
        };
        // Two throws on the single worker; block_on(add) below still finishes, so that worker went
        // on running handlers.
        for (int i = 0; i < 2; ++i) {
            boost::asio::post(runtime.executor(), throw_from("on a worker"));
        }
        // Three throws on the blocking pool, more than it has threads; the later run_blocking
        // still returns 7.
        for (int i = 0; i < 3; ++i) {
            boost::asio::post(runtime.blocking_executor(), throw_from("on the pool"));
        }
        EXPECT_EQ(runtime.block_on(add(2, 3)), 5);
        EXPECT_EQ(runtime.block_on(run_blocking(runtime.blocking_executor(), [] { return 7; })), 7);
    }
    // Every thread has ended: each record is in.
    const std::string prefix = "runtime thread caught an escaped exception: handler failed: ";
    std::multiset<std::string> seen;
    for (const auto& record : log.records()) {
        EXPECT_EQ(record.level, log::Level::Error);
        EXPECT_EQ(record.target, "tarnwick_core");
        seen.insert(record.message);
    }
    EXPECT_EQ(seen, (std::multiset<std::string>{prefix + "on a worker", prefix + "on a worker", prefix + "on the pool",
                                                prefix + "on the pool", prefix + "on the pool"}));
    // Five escapes in all: two from the worker and three from the pool.
    EXPECT_EQ(testing::take_escaped_exceptions(), 5u);
}

// The call may refer into the awaiting frame, so a cancelled awaiter waits for its return and is
// resumed with its result; the cancellation takes effect at the awaiter's next wait.
TEST(RuntimeTest, ACancelledAwaiterOfABlockingCallIsResumedOnceTheCallReturns) {
    using namespace std::chrono_literals;
    Runtime runtime(2);
    struct Probe {
        std::promise<void> entered;
        std::promise<void> release;
        std::atomic<int> resumed_with{0};
        std::atomic<bool> past_the_next_wait{false};
    } probe;
    auto caller = [](Executor pool, Probe& p) -> Task<void> {
        const int in_the_frame = 7;
        // The call reads in_the_frame by reference, so the frame has to outlive the call.
        const int got = co_await run_blocking(pool, [&p, &in_the_frame] {
            p.entered.set_value();
            p.release.get_future().wait();
            return in_the_frame * 6;
        });
        p.resumed_with = got;
        co_await sleep_for(1ms);
        p.past_the_next_wait = true;
    };
    auto task = spawn_task(runtime.executor(), "caller", caller(runtime.blocking_executor(), probe));
    probe.entered.get_future().wait();
    // Terminal cancellation while the call is blocked: join does not finish within 50 ms, because
    // the awaiter still waits for the call.
    task.cancel(boost::asio::cancellation_type::terminal);
    EXPECT_FALSE(runtime.block_on(within(50ms, task.join())));
    probe.release.set_value();
    // Released, the call returns 7 * 6 = 42 and the awaiter is resumed with it. The cancellation
    // then ends the task at sleep_for, so past_the_next_wait stays false.
    EXPECT_EQ(runtime.block_on(task.join()), TaskOutcome::Cancelled);
    EXPECT_EQ(probe.resumed_with, 42);
    EXPECT_FALSE(probe.past_the_next_wait);
}

// A time limit around a blocking call cancels it at the limit, and still ends only after it.
TEST(RuntimeTest, ATimeLimitAroundABlockingCallEndsAfterTheCall) {
    using namespace std::chrono_literals;
    Runtime runtime(2);
    std::atomic<bool> returned{false};
    const auto outcome = runtime.block_on([](Executor pool, std::atomic<bool>& done) -> Task<std::optional<int>> {
        auto call = run_blocking(pool, [&done] {
            std::this_thread::sleep_for(100ms);
            done = true;
            return 1;
        });
        // within gives up at 1 ms with an empty optional, but returns only after the 100 ms call
        // has finished, which is why returned is already true.
        co_return co_await within(1ms, std::move(call));
    }(runtime.blocking_executor(), returned));
    EXPECT_FALSE(outcome);
    EXPECT_TRUE(returned);
}

}  // namespace
}  // namespace tarnwick
