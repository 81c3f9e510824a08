#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/ip_address.hpp"
#include "netfilter/routing_sets.hpp"
#include "netfilter/set_element_writer.hpp"
#include "netfilter/set_picture.hpp"

namespace tarnwick::netfilter {

// The addresses of one batch that their sets do not hold yet, each once, set by set in the
// batch's order.
struct ElementPlan {
    struct Target {
        std::string set;
        std::optional<std::uint16_t> slot;  // none: the whitelist
        std::vector<IpAddress> addresses;
    };
    std::vector<Target> targets;

    bool empty() const noexcept { return targets.empty(); }
};

// How the write of a plan ended.
struct ElementWriteOutcome {
    // The batch did not take effect (or its outcome is unknown): none of its addresses counts as written.
    std::optional<Error> failure;
    // Addresses refused one at a time, after the whole batch was refused as overlapping, and why.
    WhitelistDelta refused_whitelist;
    std::vector<RoutingDelta> refused_routes;
    std::map<IpAddress, Error> reasons;
};

// The DNS side's writes of learned addresses into the mark table, over one netfilter socket kept
// open between batches, instead of an `nft` run per batch: nft reads every interval set of the
// ruleset before each run, so a run costs seconds once sets are large.
//
// What nft's auto-merge did for an element script is done here from a picture of each set: what
// the last successful sync declared, plus what was added since. An address the picture covers is
// not sent (an interval set refuses an element inside one of its ranges, and the refusal rolls back
// the whole batch). Each set's shape is read from the kernel once after every sync, failed or not,
// so elements are always encoded for the kind the kernel holds.
//
// Not for two callers at once: the DNS side's writer lock serialises every call, syncs included.
// Nothing else may add elements to these sets with `nft`: nft 1.0.6 mishandles an auto-merge set
// that holds adjacent single elements. Records have the target tarnwick_core::networking.
class MarkTableElements {
public:
    // After each sync of `table`, failed or not. On success the picture becomes what the sync
    // declared and nothing added; on failure the kernel kept its sets and the picture stays.
    void synced(std::string_view table, std::span<const RoutingEntry> entries, const RoutingWhitelist& whitelist,
                bool succeeded);

    // In memory: the batch's debug records (the counts of the whole batch), and what of it to send.
    ElementPlan plan(const WhitelistDelta& whitelist, std::span<const RoutingDelta> routes) const;

    // Blocking: the plan in one transaction, the socket opened first when it is not open. Should the
    // kernel still refuse the batch as overlapping (a set changed from outside), its addresses are
    // sent again one per transaction until `retry_until`; one refused alone counts as written only
    // when the set is found to hold it. Never throws.
    ElementWriteOutcome write(std::string_view table, const ElementPlan& plan,
                              std::chrono::steady_clock::time_point retry_until);

private:
    struct Set {
        SetPicture picture;
        std::optional<SetShape> shape;  // none: the set does not exist
        bool shape_read = false;
    };

    Set& set_named(const std::string& name);
    // The plan encoded for the sets' shapes; throws for a set the kernel does not hold.
    std::vector<SetAddition> additions_for(const ElementPlan& plan);
    SetElementWriter& socket();
    void record(const ElementPlan& plan);
    ElementWriteOutcome one_by_one(const ElementPlan& plan, std::span<const SetAddition> additions,
                                   std::chrono::steady_clock::time_point retry_until);
    bool holds_anyway(const SetAddition& addition, const IpAddress& address) noexcept;

    std::string table_;
    std::map<std::string, Set, std::less<>> sets_;
    std::optional<SetElementWriter> socket_;
};

}  // namespace tarnwick::netfilter
