#include "main/leftover_slots.hpp"

#include <fmt/format.h>
#include <set>

#include "common/log.hpp"
#include "netfilter/iptables_compat.hpp"
#include "netfilter/iptables_leftovers.hpp"
#include "networking/leftover_slots.hpp"
#include "networking/namespace_network.hpp"

namespace tarnwick::daemon {
namespace {

constexpr auto kTarget = log::target::core;

using Slots = std::set<std::uint16_t>;

Slots without(Slots slots, const std::vector<config::NamespaceConfig>& apps) {
    for (const auto& app : apps) {
        slots.erase(app.index);
    }
    return slots;
}

// The slot's namespace network as a start with an app there builds it; no app means no name.
config::NamespaceConfig slot_holder(std::uint16_t slot) {
    config::NamespaceConfig holder;
    holder.name = fmt::format("(slot {})", slot);
    holder.index = slot;
    return holder;
}

}  // namespace

Task<void> clear_leftover_slots(networking::NetlinkHandle host, const std::vector<config::NamespaceConfig>& apps) {
    const Slots on_host = without(co_await networking::find_slots_on_host(host), apps);
    const Slots in_iptables = without(co_await netfilter::slots_named_by_iptables_rules(), apps);
    Slots leftover = on_host;
    leftover.insert(in_iptables.begin(), in_iptables.end());
    std::vector<netfilter::NamespaceNatEntry> entries;
    for (const auto slot : leftover) {
        TW_INFO(kTarget, "removing slot {} left by an earlier run", slot);
        if (on_host.contains(slot)) {
            networking::NamespaceNetwork network(slot_holder(slot), host);
            co_await network.clear_leftovers();
        }
        if (in_iptables.contains(slot)) {
            entries.push_back(netfilter::nat_entry_for_slot(slot));
        }
    }
    // Only the rules a start inserts go, each found by an exact check; others that name the same
    // link or address are an administrator's and stay.
    if (!entries.empty()) {
        co_await netfilter::cleanup_iptables_compat(entries);
    }
}

}  // namespace tarnwick::daemon
