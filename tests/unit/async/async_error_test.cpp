#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>
#include <stdexcept>

#include "async/async_error.hpp"
#include "async/runtime.hpp"
#include "async/sleep.hpp"
#include "async/task.hpp"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

Task<int> answer() { co_return 42; }
Task<int> refused() {
    co_await sleep_for(1ms);
    throw boost::system::system_error(boost::asio::error::connection_refused);
}
Task<void> failing_with_chain() {
    throw Error("root").context("middle");
    co_return;
}
Task<void> failing_plain() {
    throw std::runtime_error("boom");
    co_return;
}
Task<void> aborted() {
    throw boost::system::system_error(boost::asio::error::operation_aborted);
    co_return;
}

// The chain a task ends with, or "cancelled" when a cancellation came out of it unchanged.
std::string outcome(Runtime& runtime, Task<void> task) {
    try {
        runtime.block_on(std::move(task));
        return "ok";
    } catch (const boost::system::system_error& error) {
        return error.code() == boost::asio::error::operation_aborted ? "cancelled" : "other system_error";
    } catch (const Error& error) {
        return error.inline_text();
    }
}

TEST(AsyncWithContextTest, WrapsFailuresAndPassesCancellationThrough) {
    Runtime runtime(2);
    EXPECT_EQ(runtime.block_on(with_context("unused", answer())), 42);
    EXPECT_EQ(outcome(runtime, []() -> Task<void> { co_await with_context("cannot connect", refused()); }()),
              "cannot connect: Connection refused (os error 111)");
    EXPECT_EQ(outcome(runtime, with_context("top", failing_with_chain())), "top: middle: root");
    EXPECT_EQ(outcome(runtime, with_context("top", failing_plain())), "top: boom");
    EXPECT_EQ(outcome(runtime, with_context("top", aborted())), "cancelled");
}

// A task cancelled inside a wrapped step ends as cancelled, not as a failure with a context.
TEST(AsyncWithContextTest, CancelledTaskEndsAsCancelled) {
    Runtime runtime(2);
    auto task = spawn_task(runtime.executor(), "sleeper",
                           with_context("cannot sleep", []() -> Task<void> { co_await sleep_for(30s); }()));
    // Posted to the task's strand after its start: the cancellation lands in the wrapped sleep.
    task.cancel();
    EXPECT_EQ(runtime.block_on(task.join()), TaskOutcome::Cancelled);
    // A race lost inside the wrapper is also a cancellation, so || still takes the other side.
    const auto first = runtime.block_on([]() -> Task<std::size_t> {
        auto r = co_await (with_context("cannot sleep", sleep_for(30s)) || sleep_for(1ms));
        co_return r.index();
    }());
    EXPECT_EQ(first, 1u);
}

TEST(ThrowErrorCodeTest, CancellationStaysASystemErrorAndTheRestBecomesAnError) {
    EXPECT_THROW(throw_error_code(boost::asio::error::operation_aborted), boost::system::system_error);
    try {
        throw_error_code(boost::asio::error::broken_pipe);
        FAIL();
    } catch (const Error& error) {
        EXPECT_EQ(error.inline_text(), "Broken pipe (os error 32)");
    }
}

}  // namespace
}  // namespace tarnwick
