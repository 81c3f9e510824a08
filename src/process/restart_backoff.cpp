/*
 * Turns the configured seconds into a steady-clock duration, capped at the largest one.
 */
#include "process/restart_backoff.hpp"

namespace tarnwick::process {

std::chrono::steady_clock::duration RestartBackoff::duration() const noexcept {
    using Duration = std::chrono::steady_clock::duration;
    constexpr auto kLongest = std::chrono::duration_cast<std::chrono::seconds>(Duration::max()).count();
    // The check is done in whole seconds, so the conversion to clock ticks below cannot overflow.
    if (seconds_ >= static_cast<std::uint64_t>(kLongest)) {
        return Duration::max();
    }
    return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(seconds_));
}

}  // namespace tarnwick::process
