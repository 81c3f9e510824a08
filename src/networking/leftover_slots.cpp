/*
 * Gathers every slot number that something on the host still uses: persisted namespaces named
 * "twns-N", links named "twhN", and, per address family, policy rules and routes whose priority or
 * table is a base plus N and that match what slot N would install. The namespace listing and each
 * dump log their failures at debug and keep what they found, so the result may be partial rather
 * than the call failing; only cancellation propagates.
 */
#include "networking/leftover_slots.hpp"

#include <charconv>
#include <exception>
#include <filesystem>
#include <system_error>

#include "async/async_error.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "config/config.hpp"
#include "networking/namespace_network_slot.hpp"
#include "networking/netlink_operations.hpp"
#include "networking/netlink_reply.hpp"
#include "networking/netns.hpp"

namespace tarnwick::networking {

namespace {

constexpr auto kTarget = log::target::networking;

using Slots = std::set<std::uint16_t>;

// The slot N for which `value` is `base` + N.
std::optional<std::uint16_t> slot_above(std::optional<std::uint32_t> value, std::uint32_t base) {
    // Slot 0 and values more than kMaxApps above the base are rejected: base + 3 gives 3, while
    // the base itself or anything below gives none.
    if (!value || *value <= base || *value - base > config::kMaxApps) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(*value - base);
}

void add_rule_slot(Slots& slots, const nlmsghdr& message) {
    const auto slot = slot_above(rule_priority_of(message), APP_RULE_PRIORITY_BASE);
    // The priority alone is not proof: the rule must also carry the mark and table that slot N
    // would give it, so an unrelated rule at that priority is not taken.
    if (slot && rule_selected(message, {.priority = app_rule_priority_for_slot(*slot),
                                        .mark = app_mark_for_slot(*slot),
                                        .table = app_table_for_slot(*slot)})) {
        slots.insert(*slot);
    }
}

void add_route_slot(Slots& slots, const nlmsghdr& message, IpAddress::Family family) {
    const auto slot = slot_above(route_table_of(message), APP_TABLE_BASE);
    if (!slot) {
        return;
    }
    // The gateway is the namespace's address of the family being dumped.
    const auto gateway =
        family == IpAddress::Family::V4 ? namespace_ipv4_for_slot(*slot) : namespace_ipv6_for_slot(*slot);
    if (route_selected(message, {.gateway = gateway, .table = app_table_for_slot(*slot)})) {
        slots.insert(*slot);
    }
}

void add_namespace_slots(Slots& slots) {
    std::error_code error;
    // Iteration stops at the first error; slots read before it are kept.
    for (std::filesystem::directory_iterator entry(NETNS_RUN_DIR, error), end; !error && entry != end;
         entry.increment(error)) {
        if (const auto slot = slot_of_name(entry->path().filename().string(), "twns-")) {
            slots.insert(*slot);
        }
    }
    // No directory means no persisted namespace at all.
    if (error && error != std::errc::no_such_file_or_directory) {
        TW_DEBUG(kTarget, "cannot list {}: {}", NETNS_RUN_DIR, os_error(error.value()).inline_text());
    }
}

// A dump that breaks off keeps what it found, as teardown's do.
Task<void> dumped(std::string_view what, Task<void> dump) {
    try {
        co_await std::move(dump);
    } catch (...) {
        if (is_cancellation(std::current_exception())) {
            throw;
        }
        TW_DEBUG(kTarget, "cannot list {}: {}", what, to_error(std::current_exception()).inline_text());
    }
}

}  // namespace

std::optional<std::uint16_t> slot_of_name(std::string_view name, std::string_view prefix) {
    if (!name.starts_with(prefix)) {
        return std::nullopt;
    }
    const auto digits = name.substr(prefix.size());
    // A leading zero is refused so each slot has one spelling: "twns-07" and "twns-0" give none,
    // and "twns-12" gives 12. "twns-12a" gives none because the digits must reach the end, and a
    // value past uint32 fails from_chars.
    if (digits.empty() || digits.front() == '0') {
        return std::nullopt;
    }
    std::uint32_t slot = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), slot);
    if (error != std::errc{} || end != digits.data() + digits.size() || slot > config::kMaxApps) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(slot);
}

Task<Slots> find_slots_on_host(NetlinkHandle host) {
    Slots slots;
    add_namespace_slots(slots);
    co_await dumped("links", dump_links(host, [&slots](const nlmsghdr& message) {
                        if (const auto name = link_name_of(message)) {
                            if (const auto slot = slot_of_name(*name, "twh")) {
                                slots.insert(*slot);
                            }
                        }
                    }));
    for (const auto family : {IpAddress::Family::V4, IpAddress::Family::V6}) {
        co_await dumped("policy rules",
                        dump_rules(host, family, [&slots](const nlmsghdr& message) { add_rule_slot(slots, message); }));
        co_await dumped("routes", dump_routes(host, family, [&slots, family](const nlmsghdr& message) {
                            add_route_slot(slots, message, family);
                        }));
    }
    // A set, so a slot seen through several sources appears once.
    co_return slots;
}

}  // namespace tarnwick::networking
