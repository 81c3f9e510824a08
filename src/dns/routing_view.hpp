#pragma once

#include <cstdint>
#include <memory>
#include <unordered_set>
#include <vector>

#include "common/ip_address.hpp"
#include "dns/message_rules.hpp"
#include "dns/routing_state.hpp"
#include "dns/routing_targets.hpp"

namespace tarnwick::dns {

// The learned addresses that the kernel's sets are known to hold, by set: an app's slot, or
// kWhitelistSet. Each value is immutable and cheap to copy, so answers read one without a lock:
// most addresses sit in a large part shared by many values, the latest in a small part copied
// with each batch, and folded into a new large part once it has grown to about its square root.
class WrittenAddresses {
public:
    static constexpr std::uint32_t kWhitelistSet = 1u << 16;

    bool contains(std::uint32_t set, const IpAddress& address) const;
    // This value and `written`, which the kernel has just accepted.
    WrittenAddresses with(const ResolutionDeltas& written) const;
    std::size_t size() const noexcept;

private:
    struct Key {
        std::uint32_t set;
        IpAddress address;
        friend bool operator==(const Key&, const Key&) = default;
    };
    struct Hash {
        std::size_t operator()(const Key& key) const noexcept;
    };
    using Keys = std::unordered_set<Key, Hash>;

    static const std::shared_ptr<const Keys>& none();

    std::shared_ptr<const Keys> settled_ = none();
    std::shared_ptr<const Keys> recent_ = none();
};

// What an answer can be told without the routing lock: the static rules of the state in place, what
// its sets hold, and which addresses wait for a batch. Immutable; a new one is published whenever
// one of them changes, and none while a sync or reload runs.
class RoutingView {
public:
    // `pending` ascending, each once.
    RoutingView(std::shared_ptr<const RoutingTargets> targets, WrittenAddresses written,
                std::vector<IpAddress> pending);

    // True only when the answer would record nothing new and none of its addresses waits for a
    // batch: every set it belongs to holds each of its addresses already. False means unknown.
    bool nothing_new(const DnsResolution& resolution) const;

private:
    bool pending(const IpAddress& address) const;

    std::shared_ptr<const RoutingTargets> targets_;
    WrittenAddresses written_;
    std::vector<IpAddress> pending_;
};

}  // namespace tarnwick::dns
