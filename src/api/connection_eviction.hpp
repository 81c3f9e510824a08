#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "api/body_schedule.hpp"

namespace tarnwick::api {

// What the accept loop sees of one open connection when it must make room for the next.
struct OpenConnection {
    // Since when a peer that has sent nothing since its accept has been waited for.
    std::optional<std::chrono::steady_clock::time_point> silent_since;
    // Since when its request body has been read, and how many bytes of it have come.
    std::optional<std::chrono::steady_clock::time_point> body_since;
    std::uint64_t body_received = 0;
};

// The connection to close for the next peer: the one silent longest since its accept; failing
// that, the body read furthest behind its schedule (the oldest of equals); failing that none, and
// the next peer waits until a connection closes.
std::optional<std::size_t> choose_to_close(std::span<const OpenConnection> open,
                                           std::chrono::steady_clock::time_point now, const BodySchedule& schedule);

}  // namespace tarnwick::api
