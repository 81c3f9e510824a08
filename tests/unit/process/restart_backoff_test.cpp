// Back-off values from the configuration, up to the largest unsigned 64-bit number, as timer
// durations: exact where they fit, saturated where they do not, never wrapped.
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>
#include <limits>

#include "async/runtime.hpp"
#include "async/sleep.hpp"
#include "async/task.hpp"
#include "process/restart_backoff.hpp"

namespace tarnwick::process {
namespace {

using namespace std::chrono_literals;
using Duration = std::chrono::steady_clock::duration;

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
// The longest whole number of seconds the clock's duration holds.
constexpr std::uint64_t kLongestSeconds = 9223372036;

TEST(RestartBackoffTest, DurationIsExactOrSaturated) {
    struct Case {
        std::uint64_t seconds;
        Duration expected;
    };
    const Case cases[] = {
        {0, Duration::zero()},
        {1, 1s},
        {2, 2s},
        {86400, 24h},
        {kLongestSeconds - 1, std::chrono::seconds(kLongestSeconds - 1)},
        {kLongestSeconds, Duration::max()},
        {static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()), Duration::max()},
        {static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1, Duration::max()},
        {kU64Max, Duration::max()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        const RestartBackoff backoff(c.seconds);
        EXPECT_EQ(backoff.seconds(), c.seconds);
        EXPECT_EQ(backoff.duration(), c.expected);
        EXPECT_GE(backoff.duration(), Duration::zero());
    }
}

Task<bool> timer_outlasts(Duration duration, Duration probe) {
    const Executor executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(executor, duration);
    // A wrapped expiry would lie in the past and fire at once.
    const bool later = timer.expiry() > std::chrono::steady_clock::now() + probe;
    auto waiting = spawn_task(executor, "timer", [](boost::asio::steady_timer& t) -> Task<void> {
        co_await t.async_wait(boost::asio::use_awaitable);
    }(timer));
    co_await sleep_for(probe);
    const bool still_waiting = !waiting.finished();
    timer.cancel();
    co_await waiting.join();
    co_return later&& still_waiting;
}

TEST(RestartBackoffTest, LongestBackoffsKeepTheTimerWaiting) {
    Runtime runtime(2);
    for (const std::uint64_t seconds : {kLongestSeconds, kU64Max}) {
        SCOPED_TRACE(seconds);
        EXPECT_TRUE(runtime.block_on(timer_outlasts(RestartBackoff(seconds).duration(), 100ms)));
    }
}

}  // namespace
}  // namespace tarnwick::process
