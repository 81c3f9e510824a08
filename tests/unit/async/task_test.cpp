/*
 * Tests spawn_task, JoinHandle and TaskGroup on a Runtime. A spawned task's failure is logged once
 * as an error carrying its label and full context chain, while success and cancellation log
 * nothing. Every joiner of one task receives the same outcome. A group shutdown first makes a
 * request that only total-cancellation tasks accept, then after its grace period still cancels the
 * rest. LogCapture collects the records each test compares.
 */
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "async/runtime.hpp"
#include "async/sleep.hpp"
#include "async/task.hpp"
#include "common/error.hpp"
#include "support/log_capture.hpp"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::LogRecord;

// Sleeps first so the failure is raised after the task has suspended and been resumed by the
// runtime, not while it is being spawned.
Task<void> fail_with(std::exception_ptr failure) {
    co_await sleep_for(1ms);
    std::rethrow_exception(failure);
}

TEST(SpawnTaskTest, FailureIsLoggedOnceWithLabelAndChain) {
    struct Case {
        std::string label;
        std::exception_ptr failure;
        std::string record;
    };
    // Each record reads label, then "failed: ", then the chain joined by ": ". An empty label
    // becomes "task", and a Boost system error shows as its description followed by the OS error
    // number.
    const Case cases[] = {
        {"dns service", std::make_exception_ptr(Error("bind failed").context("cannot start")),
         "dns service failed: cannot start: bind failed"},
        {"app=web supervisor", std::make_exception_ptr(Error("x")), "app=web supervisor failed: x"},
        {"api service",
         std::make_exception_ptr(
             boost::system::system_error(boost::system::error_code(ECONNREFUSED, boost::system::system_category()))),
         "api service failed: Connection refused (os error 111)"},
        {"", std::make_exception_ptr(std::runtime_error("plain")), "task failed: plain"},
    };
    Runtime runtime(2);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.record);
        // A fresh capture per case, so each case sees only its own record.
        LogCapture capture;
        auto handle = spawn_task(runtime.executor(), c.label, fail_with(c.failure));
        EXPECT_EQ(runtime.block_on(handle.join()), TaskOutcome::Failed);
        // finished() is already true once join has returned.
        EXPECT_TRUE(handle.finished());
        EXPECT_EQ(capture.records(), (std::vector<LogRecord>{{log::Level::Error, "tarnwick_core", c.record}}));
    }
}

TEST(SpawnTaskTest, SuccessWakesEveryJoinerAndLogsNothing) {
    LogCapture capture;
    Runtime runtime(4);
    auto handle = spawn_task(runtime.executor(), "worker", sleep_for(20ms));
    // Five joiners are spawned from inside the runtime and each awaits the same handle. Their five
    // outcomes plus the task's own join give six, all expected to be Succeeded.
    auto joiners = runtime.block_on([](JoinHandle h) -> Task<std::vector<TaskOutcome>> {
        const Executor executor = co_await boost::asio::this_coro::executor;
        std::vector<JoinHandle> waiting;
        for (int i = 0; i < 5; ++i) {
            waiting.push_back(
                spawn_task(executor, "joiner", [](JoinHandle h2) -> Task<void> { co_await h2.join(); }(h)));
        }
        std::vector<TaskOutcome> outcomes;
        for (auto& w : waiting) {
            outcomes.push_back(co_await w.join());
        }
        outcomes.push_back(co_await h.join());
        co_return outcomes;
    }(handle));
    EXPECT_EQ(joiners, std::vector<TaskOutcome>(6, TaskOutcome::Succeeded));
    EXPECT_TRUE(capture.records().empty());
    // Joining a finished task answers at once.
    EXPECT_EQ(runtime.block_on(handle.join()), TaskOutcome::Succeeded);
}

TEST(SpawnTaskTest, CancelEndsTaskQuietly) {
    LogCapture capture;
    Runtime runtime(2);
    // Cancelled long before the hour-long sleep could end; the outcome is Cancelled and, unlike a
    // failure, no record is written.
    auto handle = spawn_task(runtime.executor(), "sleeper", sleep_for(1h));
    handle.cancel();
    EXPECT_EQ(runtime.block_on(handle.join()), TaskOutcome::Cancelled);
    EXPECT_TRUE(capture.records().empty());
    handle.cancel();  // after the end: nothing happens
}

// Opts in to total cancellation, as a server connection finishing its request would.
Task<void> polite_sleeper() {
    // Without this the coroutine takes only terminal cancellation, as the stubborn task below
    // does.
    co_await boost::asio::this_coro::reset_cancellation_state(boost::asio::enable_total_cancellation());
    co_await sleep_for(1h);
}

TEST(TaskGroupTest, ShutdownAsksPolitelyThenInsists) {
    LogCapture capture;
    Runtime runtime(4);
    {
        TaskGroup group(runtime.executor());
        group.spawn("polite", polite_sleeper());
        group.spawn("polite", polite_sleeper());
        EXPECT_EQ(group.running(), 2u);
        // Both tasks accept the group's first request, so shutdown returns true well inside the
        // five seconds and running() drops to 0.
        EXPECT_TRUE(runtime.block_on(group.shutdown(5s)));
        EXPECT_EQ(group.running(), 0u);
    }
    {
        TaskGroup group(runtime.executor());
        auto polite = group.spawn("polite", polite_sleeper());
        auto stubborn = group.spawn("stubborn", sleep_for(1h));  // takes only terminal cancellation
        const auto started = std::chrono::steady_clock::now();
        // The stubborn sleep ignores the first request, so shutdown waits out the full 100 ms and
        // returns false; the check below confirms it did not return early.
        EXPECT_FALSE(runtime.block_on(group.shutdown(100ms)));
        EXPECT_GE(std::chrono::steady_clock::now() - started, 100ms);
        // Both still end as Cancelled: polite from the first request, stubborn from the later one.
        EXPECT_EQ(runtime.block_on(polite.join()), TaskOutcome::Cancelled);
        EXPECT_EQ(runtime.block_on(stubborn.join()), TaskOutcome::Cancelled);
    }
    // Cancellation, polite or forced, logs nothing in either group.
    EXPECT_TRUE(capture.records().empty());
}

}  // namespace
}  // namespace tarnwick
