/*
 * Answers, without the routing lock, whether a DNS answer brings anything new. WrittenAddresses
 * records the (set, address) pairs the kernel holds in two immutable parts: a large settled part
 * shared between copies and a small recent part rebuilt for each accepted batch. with() returns a
 * new value and leaves the old one as it was, so a reader keeps a consistent copy. RoutingView
 * joins such a value with the static targets and the sorted pending addresses, and nothing_new()
 * answers true only when every relevant set already holds each address.
 */
#include "dns/routing_view.hpp"

#include <algorithm>
#include <cmath>

namespace tarnwick::dns {
namespace {

// True when `fn` holds for each IPv4 and each IPv6 address of the answer, and true for an answer
// with no addresses at all.
template <typename Fn>
bool all_addresses(const DnsResolution& resolution, Fn&& fn) {
    return std::all_of(resolution.ipv4.begin(), resolution.ipv4.end(), fn) &&
           std::all_of(resolution.ipv6.begin(), resolution.ipv6.end(), fn);
}

}  // namespace

std::size_t WrittenAddresses::Hash::operator()(const Key& key) const noexcept {
    return hash_address(key.address, key.set);
}

const std::shared_ptr<const WrittenAddresses::Keys>& WrittenAddresses::none() {
    static const auto empty = std::make_shared<const Keys>();
    return empty;
}

bool WrittenAddresses::contains(std::uint32_t set, const IpAddress& address) const {
    const Key key{set, address};
    // The emptiness checks skip a hash lookup in an empty part; recent_ is empty right after a
    // fold.
    return (!recent_->empty() && recent_->contains(key)) || (!settled_->empty() && settled_->contains(key));
}

std::size_t WrittenAddresses::size() const noexcept { return settled_->size() + recent_->size(); }

WrittenAddresses WrittenAddresses::with(const ResolutionDeltas& written) const {
    Keys added;
    const auto add = [&](std::uint32_t set, const std::vector<IpAddress>& addresses) {
        for (const auto& address : addresses) {
            // Only keys missing from settled_ are collected; a key repeated in `written` is kept
            // once by the set.
            if (!settled_->contains(Key{set, address})) {
                added.insert(Key{set, address});
            }
        }
    };
    add(kWhitelistSet, written.whitelist.ipv4);
    add(kWhitelistSet, written.whitelist.ipv6);
    for (const auto& delta : written.routes) {
        add(delta.slot, delta.ipv4);
        add(delta.slot, delta.ipv6);
    }
    // Everything was already settled, so the copy shares both parts unchanged.
    if (added.empty()) {
        return *this;
    }
    added.insert(recent_->begin(), recent_->end());
    WrittenAddresses next = *this;
    // Folding costs the whole set once every square root of it: a batch costs about that much.
    const auto fold_at = std::max<std::size_t>(64, 4 * static_cast<std::size_t>(std::sqrt(settled_->size())));
    if (added.size() >= fold_at) {
        // The fold copies the settled keys into a new set, so earlier values that share the old
        // settled part never see the change.
        Keys settled(*settled_);
        settled.insert(added.begin(), added.end());
        next.settled_ = std::make_shared<const Keys>(std::move(settled));
        next.recent_ = none();
    } else {
        next.recent_ = std::make_shared<const Keys>(std::move(added));
    }
    return next;
}

RoutingView::RoutingView(std::shared_ptr<const RoutingTargets> targets, WrittenAddresses written,
                         std::vector<IpAddress> pending)
    : targets_(std::move(targets)), written_(std::move(written)), pending_(std::move(pending)) {}

bool RoutingView::pending(const IpAddress& address) const {
    // binary_search relies on the constructor's rule that `pending` is ascending.
    return !pending_.empty() && std::binary_search(pending_.begin(), pending_.end(), address);
}

bool RoutingView::nothing_new(const DnsResolution& resolution) const {
    // Any address still waiting for a batch makes the answer unknown (false), whatever the sets
    // hold.
    if (!pending_.empty() && !all_addresses(resolution, [&](const IpAddress& address) { return !pending(address); })) {
        return false;
    }
    // For a whitelisted domain, only the whitelist set is checked; app slots play no part.
    if (targets_->whitelist_domain(resolution.domain)) {
        return all_addresses(resolution, [&](const IpAddress& address) {
            return written_.contains(WrittenAddresses::kWhitelistSet, address);
        });
    }
    // A whitelisted address is never recorded for an app. The whitelist's learned addresses are
    // known only as far as they are written, which is enough: one merely recorded is pending.
    const auto apps = targets_->apps_for(resolution);
    // With no app and no whitelist match, the answer routes nowhere, so there is nothing to
    // record.
    if (apps.empty()) {
        return true;
    }
    const auto whitelisted = [&](const IpAddress& address) {
        return written_.contains(WrittenAddresses::kWhitelistSet, address) || targets_->whitelisted_statically(address);
    };
    // Each address must be in the slot of every app, or else be whitelisted, either as written or
    // statically.
    return all_addresses(resolution, [&](const IpAddress& address) {
        return std::all_of(apps.begin(), apps.end(),
                           [&](std::uint32_t id) { return written_.contains(targets_->slot(id), address); }) ||
               whitelisted(address);
    });
}

}  // namespace tarnwick::dns
