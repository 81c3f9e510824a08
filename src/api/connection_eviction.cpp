/*
 * Picks the open connection the accept loop closes. Any silent connection is chosen before any
 * slow body, and among bodies the one owing the most bytes by BodySchedule::shortfall. A
 * connection with neither timestamp, or a body that keeps pace, is never chosen.
 */
#include "api/connection_eviction.hpp"

namespace tarnwick::api {

std::optional<std::size_t> choose_to_close(std::span<const OpenConnection> open,
                                           std::chrono::steady_clock::time_point now, const BodySchedule& schedule) {
    std::optional<std::size_t> silent;
    std::optional<std::size_t> slow;
    std::uint64_t slowest_shortfall = 0;
    for (std::size_t i = 0; i < open.size(); ++i) {
        const auto& connection = open[i];
        if (connection.silent_since) {
            // The strict comparison keeps the earlier index when two connections have the same
            // silent_since.
            if (!silent || *connection.silent_since < *open[*silent].silent_since) {
                silent = i;
            }
            continue;
        }
        if (!connection.body_since) {
            continue;
        }
        const auto shortfall = schedule.shortfall(now - *connection.body_since, connection.body_received);
        if (shortfall == 0) {
            continue;
        }
        if (!slow || shortfall > slowest_shortfall ||
            (shortfall == slowest_shortfall && *connection.body_since < *open[*slow].body_since)) {
            slow = i;
            slowest_shortfall = shortfall;
        }
    }
    return silent ? silent : slow;
}

}  // namespace tarnwick::api
