#pragma once

#include <chrono>
#include <cstdint>

namespace tarnwick::api {

// The pace a request body must keep: after `grace`, at least `min_rate` bytes each second, counted
// from the start of its read. A body of `length` bytes is thus due whole by grace + length /
// min_rate. A body with no declared length is held to the reader's limit.
struct BodySchedule {
    std::chrono::steady_clock::duration grace = std::chrono::seconds(5);
    std::uint64_t min_rate = 32 * 1024;  // bytes per second

    // How long a body of `length` bytes may take in all.
    std::chrono::steady_clock::duration allowance(std::uint64_t length) const;
    // The bytes a body read for `elapsed` still owes the schedule, 0 when it keeps up.
    std::uint64_t shortfall(std::chrono::steady_clock::duration elapsed, std::uint64_t received) const;
};

}  // namespace tarnwick::api
