#pragma once

#include <cstdint>
#include <set>
#include <string_view>

#include "async/task_types.hpp"
#include "netfilter/nat_entry.hpp"

// Finding the iptables compatibility rules of slots that no app holds now, left by an earlier run
// that ended without clean-up. Records have the target tarnwick_core::networking.
namespace tarnwick::netfilter {

// The entry a start with an app in `slot` builds, whose compatibility rules name its host link and
// its namespace address.
NamespaceNatEntry nat_entry_for_slot(std::uint16_t slot);

// The slots whose host link ("-i twh6", "-o twh6") or namespace address ("-s 10.200.6.2/32") a rule
// of an "iptables -S" listing names. Names as slot_of_name reads them; an address only in the form
// the compatibility rules give it. Other words are not looked at.
std::set<std::uint16_t> slots_named_in_iptables_listing(std::string_view listing);

// The slots named in the chains that hold the compatibility rules: filter FORWARD and nat
// POSTROUTING. Empty without iptables; a listing that fails is logged at debug ("cannot list
// iptables chain {}.{}: {}") and adds nothing.
Task<std::set<std::uint16_t>> slots_named_by_iptables_rules();

}  // namespace tarnwick::netfilter
