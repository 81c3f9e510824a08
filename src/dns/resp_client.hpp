#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "async/task_types.hpp"
#include "common/socket_address.hpp"

namespace tarnwick::dns {

// Each operation opens its own connection, sends one command (two for the delete) and closes it.
// The whole operation, connect included, must end within `limit`; otherwise it fails with
// "redis operation at <address> timed out after <n> ms". No AUTH or SELECT is ever sent.

struct RedisEntry {
    std::vector<std::uint8_t> value;
    std::chrono::milliseconds remaining{0};  // the key's remaining life, more than 0
};

// PTTL, then GET, sent together: the value and the key's remaining life, or nothing when the key
// is missing, never expires or has no life left. A value longer than the largest DNS message is
// refused.
Task<std::optional<RedisEntry>> redis_get(SocketAddress address, std::string key, std::chrono::milliseconds limit);
// SETEX with the lifetime in whole seconds; the reply must be "+OK".
Task<void> redis_setex(SocketAddress address, std::string key, std::uint64_t seconds, std::vector<std::uint8_t> value,
                       std::chrono::milliseconds limit);
// KEYS `pattern`, then one DEL of every key returned (none when there are none); DEL's count.
Task<std::uint64_t> redis_delete_by_pattern(SocketAddress address, std::string pattern,
                                            std::chrono::milliseconds limit);

}  // namespace tarnwick::dns
