// Which open connection gives its place up for the next peer at the connection limit.
#include <gtest/gtest.h>
#include <vector>

#include "api/connection_eviction.hpp"

namespace tarnwick::api {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A fixed instant lets every age in the cases below be an exact offset, and the 1000 hours from
// the clock's epoch keep even the oldest one (100s) after the epoch.
const Clock::time_point kNow = Clock::time_point(1000h);

OpenConnection silent(Clock::duration for_how_long) { return OpenConnection{.silent_since = kNow - for_how_long}; }

OpenConnection body(Clock::duration for_how_long, std::uint64_t received) {
    return OpenConnection{.body_since = kNow - for_how_long, .body_received = received};
}

// Spoke, and is between requests or inside its handler.
const OpenConnection kBusy{};

TEST(ConnectionEvictionTest, SilentFirstThenTheBodyFurthestBehind) {
    // The expected results fit a body that must have min_rate bytes for each second past grace:
    // body(10s, 5000) needs 1000 × 5 = 5000 and keeps up, body(10s, 4999) falls 1 behind, and at
    // exactly 5s nothing is owed yet.
    const BodySchedule schedule{.grace = 5s, .min_rate = 1000};
    const struct {
        const char* name;
        std::vector<OpenConnection> open;
        // An index into open, or nullopt when no connection should give its place up.
        std::optional<std::size_t> chosen;
    } cases[] = {
        {"none open", {}, std::nullopt},
        {"every one busy", {kBusy, kBusy}, std::nullopt},
        {"the longest silent", {silent(1s), silent(3s), silent(2s)}, 1},
        {"silent before a body far behind", {body(60s, 0), silent(1ms)}, 1},
        {"bodies within their grace", {body(4s, 0), body(5s, 0)}, std::nullopt},
        {"bodies that keep up", {body(10s, 5000), body(100s, 95'000)}, std::nullopt},
        {"the one behind", {body(10s, 5000), kBusy, body(10s, 4999)}, 2},
        {"the furthest behind, not the oldest", {body(60s, 54'000), body(20s, 0)}, 1},
        {"the oldest of equals", {body(6s, 0), body(7s, 1000), body(8s, 2000)}, 2},
        {"a trickle among busy ones", {kBusy, body(30s, 7), kBusy}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(choose_to_close(c.open, kNow, schedule), c.chosen);
    }
}

}  // namespace
}  // namespace tarnwick::api
