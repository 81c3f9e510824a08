/*
 * Turns a BodySchedule's grace and minimum rate into two checks on a request body: allowance gives
 * the total time a body of known length may take, and shortfall gives the bytes a body still owes
 * after some time. Both split their values into whole seconds and a remainder, so no product with
 * a billion nanoseconds is formed from the full value.
 */
#include "api/body_schedule.hpp"

#include <algorithm>
#include <limits>

namespace tarnwick::api {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::nanoseconds;

constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;

// Without the product's overflow: whole seconds and the rest apart.
std::uint64_t scaled(std::uint64_t nanos, std::uint64_t rate) {
    // For example, 1.5 s late at 32,768 bytes/s gives 1 * 32,768 + 500,000,000 * 32,768 / 1e9 =
    // 32,768 + 16,384 = 49,152 bytes.
    return nanos / kNanosPerSecond * rate + nanos % kNanosPerSecond * rate / kNanosPerSecond;
}

}  // namespace

Clock::duration BodySchedule::allowance(std::uint64_t length) const {
    // A min_rate of 0 counts as 1 byte per second, so the divisions below never divide by zero.
    const auto rate = std::max<std::uint64_t>(min_rate, 1);
    const auto seconds = length / rate;
    const auto rest = length % rate * kNanosPerSecond / rate;
    constexpr auto kLongest = std::numeric_limits<std::int64_t>::max() / kNanosPerSecond / 2;
    if (seconds > static_cast<std::uint64_t>(kLongest)) {
        return Clock::duration::max() / 2;
    }
    return grace + std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(seconds) + nanoseconds(rest));
}

std::uint64_t BodySchedule::shortfall(Clock::duration elapsed, std::uint64_t received) const {
    if (elapsed <= grace) {
        return 0;
    }
    const auto late = std::chrono::duration_cast<nanoseconds>(elapsed - grace).count();
    const auto owed = scaled(static_cast<std::uint64_t>(late), min_rate);
    return owed > received ? owed - received : 0;
}

}  // namespace tarnwick::api
