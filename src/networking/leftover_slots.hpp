#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string_view>

#include "async/task_types.hpp"
#include "networking/netlink_connection.hpp"

namespace tarnwick::networking {

// The slot in a name the daemon makes: `prefix` followed by a slot in canonical decimal, without a
// sign or a leading zero, from 1 to the most apps a configuration holds. With prefix "twns-":
// "twns-6" gives 6; "twns-06", "twns-+6", "twns-0", "twns-251" and "twns-foo" give none, so an
// administrator's look-alike names are never taken for the daemon's.
std::optional<std::uint16_t> slot_of_name(std::string_view name, std::string_view prefix);

// Every slot of which the host holds an object by the daemon's names or by teardown's selection: a
// persisted namespace twns-N, a host link twhN, a policy rule of N's priority, mark and table, or a
// default route of table 1000+N via N's namespace address. A listing or dump that fails is logged
// at debug ("cannot list {}: {}") and what it gave so far is kept.
Task<std::set<std::uint16_t>> find_slots_on_host(NetlinkHandle host);

}  // namespace tarnwick::networking
