#pragma once

#include <chrono>
#include <cstdint>

namespace tarnwick::process {

// The fixed wait between an app's end and its next start, in whole seconds as configured. Any
// unsigned 64-bit value is accepted; as a timer duration it saturates rather than wraps, so a huge
// value waits as long as a timer can and never fires early.
class RestartBackoff {
public:
    constexpr explicit RestartBackoff(std::uint64_t seconds) noexcept : seconds_(seconds) {}

    constexpr std::uint64_t seconds() const noexcept { return seconds_; }
    std::chrono::steady_clock::duration duration() const noexcept;

private:
    std::uint64_t seconds_;
};

}  // namespace tarnwick::process
