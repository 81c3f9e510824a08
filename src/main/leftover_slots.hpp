#pragma once

#include <vector>

#include "async/task_types.hpp"
#include "config/config.hpp"
#include "networking/netlink_connection.hpp"

namespace tarnwick::daemon {

// Removes what an earlier run that ended without clean-up left of the slots that no app of `apps`
// holds now (a run with more apps, or before an app was removed). The slots are found from what the
// host holds (find_slots_on_host, slots_named_by_iptables_rules); for each, in order, an info record
// "removing slot {} left by an earlier run", then its namespace's processes are killed and its
// objects removed (NamespaceNetwork::clear_leftovers, under the app name "(slot N)"), and its
// iptables compatibility rules. The slots of `apps` are left to their own set-up. Never fails.
Task<void> clear_leftover_slots(networking::NetlinkHandle host, const std::vector<config::NamespaceConfig>& apps);

}  // namespace tarnwick::daemon
