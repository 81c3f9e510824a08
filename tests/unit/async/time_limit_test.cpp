/*
 * Tests within(limit, task). For a value task it yields the value, or nullopt when the limit
 * passes first; for a void task it yields true or false. A failure inside the task is rethrown at
 * once without waiting for the limit. Also checks a task passed on through another coroutine's
 * parameter, and that cancellation from outside is not reported as a time-out.
 */
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <thread>

#include "async/runtime.hpp"
#include "async/sleep.hpp"
#include "async/task.hpp"
#include "async/time_limit.hpp"
#include "common/error.hpp"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;

Task<int> value_after(std::chrono::milliseconds delay, int value) {
    co_await sleep_for(delay);
    co_return value;
}

Task<void> nothing_after(std::chrono::milliseconds delay) { co_await sleep_for(delay); }

// The zero sleep puts the throw after the coroutine has suspended once.
Task<int> failing_value() {
    co_await sleep_for(0ms);
    throw Error("step failed");
}

Task<void> failing() {
    co_await sleep_for(0ms);
    throw Error("step failed");
}

TEST(TimeLimit, ValueInTimeLateOrFailed) {
    Runtime runtime(1);
    EXPECT_EQ(runtime.block_on(within(1s, value_after(0ms, 7))), 7);
    // The 5 s task cannot finish in 20 ms, so within gives nullopt.
    EXPECT_EQ(runtime.block_on(within(20ms, value_after(5s, 7))), std::nullopt);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(runtime.block_on(within(5s, failing_value())), Error);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s) << "a failure does not wait for the limit";
}

TEST(TimeLimit, VoidInTimeLateOrFailed) {
    Runtime runtime(1);
    EXPECT_TRUE(runtime.block_on(within(1s, nothing_after(0ms))));
    EXPECT_FALSE(runtime.block_on(within(20ms, nothing_after(5s))));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(runtime.block_on(within(5s, failing())), Error);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
}

}  // namespace
}  // namespace tarnwick

namespace tarnwick {
namespace {

// A task handed on through another coroutine's parameter; with g++ 12 the awaited result must be
// taken into a local first, a co_await as the if condition loses the task.
Task<void> forwarded(Task<void> operation) {
    const bool in_time = co_await within(std::chrono::seconds(1), std::move(operation));
    if (!in_time) {
        throw Error("late");
    }
}

// Parameters are taken by value so they live in the coroutine frame. The test passes non-empty
// values and a non-zero count, so it completes without throwing.
Task<void> work(std::string key, std::uint64_t seconds, std::vector<std::uint8_t> value) {
    co_await sleep_for(std::chrono::milliseconds(1));
    if (key.empty() || seconds == 0 || value.empty()) {
        throw Error("bad");
    }
}

TEST(TimeLimit, ForwardedVoidTask) {
    Runtime runtime(1);
    runtime.block_on(forwarded(work("k", 3, {1, 2})));
}

}  // namespace
}  // namespace tarnwick

namespace tarnwick {
namespace {

// A wait cancelled from outside ends as cancelled, not as a time-out.
TEST(TimeLimit, CancelledFromOutsideIsNoTimeout) {
    Runtime runtime(2);
    auto timed_out = std::make_shared<std::atomic<bool>>(false);
    // The shared_ptr is copied into the coroutine's parameter, so the flag stays alive for as long
    // as the task runs.
    const auto handle = spawn_task(runtime.executor(), "waiter", [](auto flag) -> Task<void> {
        const bool in_time = co_await within(std::chrono::seconds(30), nothing_after(std::chrono::seconds(30)));
        *flag = !in_time;
    }(timed_out));
    handle.cancel();
    EXPECT_EQ(runtime.block_on(handle.join()), TaskOutcome::Cancelled);
    // The flag is true only if within reported a time-out; the 30-second limit has not passed, so
    // cancellation must leave it false.
    EXPECT_FALSE(*timed_out);
}

}  // namespace
}  // namespace tarnwick
