// The pace a request body must keep: its whole allowance, and what it owes at a given moment.
#include <gtest/gtest.h>

#include "api/body_schedule.hpp"

namespace tarnwick::api {
namespace {

using namespace std::chrono_literals;

TEST(BodyScheduleTest, AllowanceIsTheGracePlusTheLengthAtTheMinimumRate) {
    const BodySchedule schedule;  // 5 s, then 32 KiB/s
    const struct {
        std::uint64_t length;
        std::chrono::steady_clock::duration allowance;
    } cases[] = {
        {0, 5s},            // the grace alone
        {1, 5s + 30517ns},  // 1/32768 s, rounded down
        {32'768, 6s},       // one second's worth
        {49'152, 6500ms},   // and a half
        {2'097'152, 69s},   // the JSON body limit
        {8'388'608, 261s},  // the server's limit
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        EXPECT_EQ(schedule.allowance(c.length), c.allowance);
    }
    EXPECT_EQ((BodySchedule{.grace = 0s, .min_rate = 1}).allowance(90), 90s);
}

TEST(BodyScheduleTest, ShortfallCountsFromTheEndOfTheGrace) {
    const BodySchedule schedule{.grace = 2s, .min_rate = 1000};
    const struct {
        std::chrono::steady_clock::duration elapsed;
        std::uint64_t received;
        std::uint64_t shortfall;
    } cases[] = {
        {0s, 0, 0},          // at the start
        {2s, 0, 0},          // the whole grace
        {2500ms, 0, 500},    // half a second late
        {2500ms, 499, 1},    // one byte short
        {2500ms, 500, 0},    // keeps up exactly
        {3s, 5000, 0},       // ahead
        {12s, 10, 9990},     // a trickle
        {1h, 0, 3'598'000},  // never a byte
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.elapsed.count() << " ns, " << c.received << " bytes");
        EXPECT_EQ(schedule.shortfall(c.elapsed, c.received), c.shortfall);
    }
}

TEST(BodyScheduleTest, TheWholeBodyIsDueWhenItsAllowanceEnds) {
    const BodySchedule schedule{.grace = 1s, .min_rate = 4096};
    for (const std::uint64_t length : {4096u, 100'000u, 2'097'152u}) {
        SCOPED_TRACE(length);
        const auto due = schedule.allowance(length);
        EXPECT_EQ(schedule.shortfall(due, length), 0u);
        EXPECT_GT(schedule.shortfall(due + 1ms, length), 0u);
        EXPECT_GT(schedule.shortfall(due, length / 2), 0u);
    }
}

}  // namespace
}  // namespace tarnwick::api
