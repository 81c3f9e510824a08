/*
 * Keeps, for each nftables set of one table, a picture of the elements taken to be present and the
 * set's shape read from the kernel, and uses them to send only new addresses over one kept socket.
 * synced resets or keeps this state after each full sync, plan filters a batch against the
 * pictures, and write encodes the plan for each set's shape, sends it as one transaction and
 * records it only once the kernel accepted it. A batch refused for an overlap falls back to
 * one_by_one, which sends each address alone and sorts refusals into the outcome.
 */
#include "netfilter/mark_table_elements.hpp"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <fmt/format.h>
#include <set>
#include <utility>

#include "common/log.hpp"
#include "networking/namespace_network_slot.hpp"

namespace tarnwick::netfilter {
namespace {

constexpr auto kTarget = log::target::networking;

// Refusals are grouped by slot: the first refusal for a slot appends a RoutingDelta for it and
// later ones reuse it, while a target without a slot goes to the whitelist delta. The reasons map
// keeps the first reason given for an address, since emplace does not replace an existing key.
void refuse(ElementWriteOutcome& outcome, const ElementPlan::Target& target, const IpAddress& address, Error reason) {
    AddressDelta* delta = &outcome.refused_whitelist;
    if (target.slot) {
        auto& routes = outcome.refused_routes;
        auto same = std::find_if(routes.begin(), routes.end(),
                                 [&](const RoutingDelta& held) { return held.slot == *target.slot; });
        if (same == routes.end()) {
            same = routes.insert(routes.end(), RoutingDelta{{}, *target.slot});
        }
        delta = &*same;
    }
    (address.is_v4() ? delta->ipv4 : delta->ipv6).push_back(address);
    outcome.reasons.emplace(address, std::move(reason));
}

}  // namespace

void MarkTableElements::synced(std::string_view table, std::span<const RoutingEntry> entries,
                               const RoutingWhitelist& whitelist, bool succeeded) {
    // A success, or a sync of another table, drops every set: pictures are declared again below
    // and shapes are read again on next use. A failure on the same table keeps the pictures and
    // only marks the shapes unread.
    if (succeeded || table != table_) {
        table_ = std::string(table);
        sets_.clear();
    }
    if (!succeeded) {
        for (auto& [name, set] : sets_) {
            set.shape_read = false;
        }
        return;
    }
    const auto declare = [&](std::string name, const DestinationLists& lists, bool v4) {
        sets_[std::move(name)].picture =
            v4 ? SetPicture(lists.ipv4, lists.ipv4_nets) : SetPicture(lists.ipv6, lists.ipv6_nets);
    };
    declare("whitelist4", whitelist, true);
    declare("whitelist6", whitelist, false);
    for (const auto& entry : entries) {
        declare(networking::ipv4_set_for_slot(entry.slot), entry, true);
        declare(networking::ipv6_set_for_slot(entry.slot), entry, false);
    }
}

ElementPlan MarkTableElements::plan(const WhitelistDelta& whitelist, std::span<const RoutingDelta> routes) const {
    if (!whitelist.empty()) {
        TW_DEBUG(kTarget, "incrementally adding nft whitelist targets ipv4={} ipv6={}", whitelist.ipv4.size(),
                 whitelist.ipv6.size());
    }
    if (std::any_of(routes.begin(), routes.end(), [](const RoutingDelta& delta) { return !delta.empty(); })) {
        TW_DEBUG(kTarget, "incrementally adding nft route targets for {} route set(s)", routes.size());
    }
    ElementPlan plan;
    const auto add = [&](std::string set, std::optional<std::uint16_t> slot, const std::vector<IpAddress>& addresses) {
        const auto known = sets_.find(set);
        ElementPlan::Target target{std::move(set), slot, {}};
        // An address is sent only if its set's picture does not cover it and it has not appeared
        // earlier in this target; a set never declared covers nothing. Example: [a, a, b] with b
        // covered gives the target [a], and a target left empty is dropped.
        std::set<IpAddress> seen;
        for (const auto& address : addresses) {
            const bool covered = known != sets_.end() && known->second.picture.covers(address);
            if (!covered && seen.insert(address).second) {
                target.addresses.push_back(address);
            }
        }
        if (!target.addresses.empty()) {
            plan.targets.push_back(std::move(target));
        }
    };
    add("whitelist4", std::nullopt, whitelist.ipv4);
    add("whitelist6", std::nullopt, whitelist.ipv6);
    for (const auto& delta : routes) {
        add(networking::ipv4_set_for_slot(delta.slot), delta.slot, delta.ipv4);
        add(networking::ipv6_set_for_slot(delta.slot), delta.slot, delta.ipv6);
    }
    return plan;
}

// operator[] creates a default Set for an unknown name, whose unread shape makes additions_for ask
// the kernel.
MarkTableElements::Set& MarkTableElements::set_named(const std::string& name) { return sets_[name]; }

SetElementWriter& MarkTableElements::socket() {
    // A socket that no longer reports open is destroyed before a new one is opened; if opening
    // throws, socket_ stays empty and the next call tries again.
    if (!socket_ || !socket_->is_open()) {
        socket_.reset();
        socket_.emplace(SetElementWriter::open());
    }
    return *socket_;
}

std::vector<SetAddition> MarkTableElements::additions_for(const ElementPlan& plan) {
    std::vector<SetAddition> additions;
    additions.reserve(plan.targets.size());
    for (const auto& target : plan.targets) {
        auto& set = set_named(target.set);
        // The shape is read at most once per set between syncs, and a missing set is remembered as
        // read, so it keeps failing here until the next sync resets it.
        if (!set.shape_read) {
            set.shape = socket().shape(table_, target.set);
            set.shape_read = true;
        }
        if (!set.shape) {
            throw os_error_context(fmt::format("set {}", target.set), ENOENT);
        }
        // additions keeps the order of plan.targets, so one_by_one can pair additions[i] with
        // plan.targets[i].
        additions.push_back(SetAddition{target.set, *set.shape, target.addresses});
    }
    return additions;
}

void MarkTableElements::record(const ElementPlan& plan) {
    for (const auto& target : plan.targets) {
        auto& picture = set_named(target.set).picture;
        for (const auto& address : target.addresses) {
            picture.add(address);
        }
    }
}

ElementWriteOutcome MarkTableElements::write(std::string_view table, const ElementPlan& plan,
                                             std::chrono::steady_clock::time_point retry_until) {
    // An empty plan succeeds without opening the socket.
    if (plan.empty()) {
        return {};
    }
    if (table != table_) {
        table_ = std::string(table);
        sets_.clear();
    }
    std::vector<SetAddition> additions;
    try {
        additions = additions_for(plan);
        TW_TRACE(kTarget, "applying nft script:\n{}", build_set_additions_script(table_, additions));
        socket().add_elements(table_, additions);
    } catch (const SetWriteError& refused) {
        // EEXIST is taken as the kernel rejecting the whole batch for an overlap, so the addresses
        // are retried singly; any other error fails the plan and leaves the pictures unchanged.
        if (refused.errno_value() == EEXIST) {
            return one_by_one(plan, additions, retry_until);
        }
        return {.failure = Error(refused)};
    } catch (...) {
        return {.failure = to_error(std::current_exception())};
    }
    // Pictures grow only after the kernel accepted the whole batch.
    record(plan);
    return {};
}

bool MarkTableElements::holds_anyway(const SetAddition& addition, const IpAddress& address) noexcept {
    try {
        return socket().holds(table_, addition.set, addition.shape, address);
    } catch (...) {
        return false;  // the refusal stands
    }
}

ElementWriteOutcome MarkTableElements::one_by_one(const ElementPlan& plan, std::span<const SetAddition> additions,
                                                  std::chrono::steady_clock::time_point retry_until) {
    ElementWriteOutcome outcome;
    for (std::size_t i = 0; i < plan.targets.size(); ++i) {
        const auto& target = plan.targets[i];
        auto& picture = set_named(target.set).picture;
        for (const auto& address : target.addresses) {
            std::optional<Error> reason;
            // Once the deadline has passed, each remaining address is refused without being sent,
            // so every address still ends up either refused or recorded.
            if (std::chrono::steady_clock::now() >= retry_until) {
                reason = Error("not sent again alone: the answers' time limit had passed");
            } else {
                try {
                    const SetAddition single{target.set, additions[i].shape, {address}};
                    socket().add_elements(table_, std::span(&single, 1));
                } catch (const SetWriteError& refused) {
                    // EEXIST for a single address counts as written only when a query shows the
                    // set already holds it; a failed query counts as not held.
                    if (refused.errno_value() != EEXIST || !holds_anyway(additions[i], address)) {
                        reason = Error(refused);
                    }
                } catch (...) {
                    reason = to_error(std::current_exception());
                }
            }
            if (reason) {
                refuse(outcome, target, address, std::move(*reason));
            } else {
                picture.add(address);
            }
        }
    }
    return outcome;
}

}  // namespace tarnwick::netfilter
