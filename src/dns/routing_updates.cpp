#include "dns/routing_updates.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <utility>

#include "async/async_error.hpp"
#include "async/async_event.hpp"
#include "async/task.hpp"
#include "async/time_limit.hpp"

namespace tarnwick::dns {
namespace {

void append(std::vector<IpAddress>& to, const std::vector<IpAddress>& from) {
    to.insert(to.end(), from.begin(), from.end());
}

// One delta per app: a batch's route-set count is the number of apps it writes to.
void merge(ResolutionDeltas& into, const ResolutionDeltas& learned) {
    append(into.whitelist.ipv4, learned.whitelist.ipv4);
    append(into.whitelist.ipv6, learned.whitelist.ipv6);
    for (const auto& delta : learned.routes) {
        auto same = std::find_if(into.routes.begin(), into.routes.end(),
                                 [&](const netfilter::RoutingDelta& held) { return held.slot == delta.slot; });
        if (same == into.routes.end()) {
            into.routes.push_back(delta);
        } else {
            append(same->ipv4, delta.ipv4);
            append(same->ipv6, delta.ipv6);
        }
    }
}

bool holds_nothing(const ResolutionDeltas& deltas) { return deltas.whitelist.empty() && deltas.routes.empty(); }

template <typename Fn>
void for_each_address(const ResolutionDeltas& deltas, Fn&& fn) {
    const auto each = [&](const std::vector<IpAddress>& addresses) {
        std::for_each(addresses.begin(), addresses.end(), fn);
    };
    each(deltas.whitelist.ipv4);
    each(deltas.whitelist.ipv6);
    for (const auto& delta : deltas.routes) {
        each(delta.ipv4);
        each(delta.ipv6);
    }
}

Error context_for(const Error& failure, bool whitelist) {
    return failure.context(whitelist ? "cannot add resolved DNS targets to nft whitelist"
                                     : "cannot add resolved DNS targets to nft");
}

}  // namespace

// The new addresses that one nft process writes, and the answers waiting for it.
struct RoutingUpdates::Batch {
    ResolutionDeltas deltas;
    // Answers whose own addresses are here, until the batch is taken: a reload learns them again.
    std::vector<std::shared_ptr<Ticket>> contributors;
    // Written before `done` is set.
    std::optional<Error> failure;
    bool abandoned = false;  // the stop came before it could run, or cancelled its script
    AsyncEvent done;
};

// One answer that has something to wait for.
struct RoutingUpdates::Ticket {
    explicit Ticket(DnsResolution answer) : resolution(std::move(answer)) {}

    DnsResolution resolution;
    // Written under `routing_` before `recorded` is set; `brought_new` and `whitelist` may change
    // again, before its batch is done, when a reload learns the batch anew.
    bool brought_new = false;
    bool whitelist = false;
    bool abandoned = false;
    std::vector<Pending> waits;
    AsyncEvent recorded;
};

RoutingUpdates::RoutingUpdates(Executor executor, RoutingState state) : executor_(std::move(executor)) {
    routing_.lock()->state = std::move(state);
}

RoutingUpdates::~RoutingUpdates() {
    // A batch and the tickets of its answers point at each other until it is taken.
    if (const auto& next = routing_.lock()->next) {
        next->contributors.clear();
    }
}

bool RoutingUpdates::any_pending(const Shared& shared, const DnsResolution& resolution) {
    if (shared.pending.empty()) {
        return false;
    }
    const auto held = [&](const IpAddress& address) { return shared.pending.contains(address); };
    return std::any_of(resolution.ipv4.begin(), resolution.ipv4.end(), held) ||
           std::any_of(resolution.ipv6.begin(), resolution.ipv6.end(), held);
}

void RoutingUpdates::attach(Shared& shared, const std::shared_ptr<Ticket>& ticket, ResolutionDeltas learned) {
    auto& waits = ticket->waits;
    const auto wait_for = [&](const Pending& pending) {
        if (std::none_of(waits.begin(), waits.end(),
                         [&](const Pending& held) { return held.batch == pending.batch; })) {
            waits.push_back(pending);
        }
    };
    const auto wait_for_pending = [&](const std::vector<IpAddress>& addresses) {
        for (const auto& address : addresses) {
            if (const auto found = shared.pending.find(address); found != shared.pending.end()) {
                wait_for(found->second);
            }
        }
    };
    wait_for_pending(ticket->resolution.ipv4);
    wait_for_pending(ticket->resolution.ipv6);

    if (!holds_nothing(learned)) {
        ticket->whitelist = !learned.whitelist.empty();
        if (shared.stopping) {
            // No script starts any more; the state keeps only what the sets hold.
            shared.state.forget(learned);
            ticket->abandoned = true;
        } else {
            if (!shared.next) {
                shared.next = std::make_shared<Batch>();
            }
            ticket->brought_new = true;
            wait_for(join(shared, shared.next, ticket, learned));
        }
    }
    ticket->recorded.set();
}

RoutingUpdates::Pending RoutingUpdates::join(Shared& shared, const std::shared_ptr<Batch>& batch,
                                             const std::shared_ptr<Ticket>& ticket, const ResolutionDeltas& learned) {
    const Pending own{batch, ticket->whitelist};
    for_each_address(learned, [&](const IpAddress& address) { shared.pending[address] = own; });
    merge(batch->deltas, learned);
    batch->contributors.push_back(ticket);
    return own;
}

bool RoutingUpdates::claim_writer(Shared& shared) {
    if (shared.writer_running || !shared.next || shared.rebuilding) {
        return false;
    }
    shared.writer_running = true;
    return true;
}

RoutingUpdates::Wait::Wait(std::shared_ptr<Ticket> ticket) : ticket_(std::move(ticket)) {}
RoutingUpdates::Wait::~Wait() = default;

std::variant<RoutingUpdateOutcome, RoutingUpdates::Wait> RoutingUpdates::begin(const DnsResolution& resolution,
                                                                               const netfilter::NftManager& nft) {
    std::shared_ptr<Ticket> ticket;
    bool start = false;
    {
        auto shared = routing_.lock();
        if (shared->rebuilding) {
            ticket = std::make_shared<Ticket>(resolution);
            shared->deferred.push_back(ticket);
        } else {
            auto learned = shared->state.apply_resolution(resolution);
            if (holds_nothing(learned) && !any_pending(*shared, resolution)) {
                return RoutingUpdateOutcome{};
            }
            ticket = std::make_shared<Ticket>(resolution);
            attach(*shared, ticket, std::move(learned));
            start = claim_writer(*shared);
        }
    }
    if (start) {
        start_writer(nft);
    }
    return Wait(std::move(ticket));
}

Task<RoutingUpdateOutcome> RoutingUpdates::finish(Wait wait, std::chrono::milliseconds limit) {
    const auto ticket = std::move(wait.ticket_);
    const auto written = co_await within(limit, [](std::shared_ptr<Ticket> waiting) -> Task<void> {
        co_await waiting->recorded.wait();
        for (const auto& pending : waiting->waits) {
            co_await pending.batch->done.wait();
        }
    }(ticket));
    if (!written) {
        co_return RoutingUpdateOutcome{
            .failure = Error(fmt::format("routing update did not finish within {} ms", limit.count()))};
    }
    if (ticket->abandoned) {
        co_return RoutingUpdateOutcome{.failure = Error("shutting down")};
    }
    for (const auto& pending : ticket->waits) {
        if (pending.batch->abandoned) {
            co_return RoutingUpdateOutcome{.failure = Error("shutting down")};
        }
        if (pending.batch->failure) {
            co_return RoutingUpdateOutcome{.failure = context_for(*pending.batch->failure, pending.whitelist)};
        }
    }
    co_return RoutingUpdateOutcome{.script_applied = ticket->brought_new, .whitelist = ticket->whitelist};
}

Task<RoutingUpdateOutcome> RoutingUpdates::apply(const DnsResolution& resolution, const netfilter::NftManager& nft,
                                                 std::chrono::milliseconds limit) {
    auto begun = begin(resolution, nft);
    if (auto* done = std::get_if<RoutingUpdateOutcome>(&begun)) {
        co_return std::move(*done);
    }
    co_return co_await finish(std::get<Wait>(std::move(begun)), limit);
}

void RoutingUpdates::start_writer(const netfilter::NftManager& nft) {
    spawn_task(executor_, "dns routing update", write_batches(shared_from_this(), nft));
}

Task<void> RoutingUpdates::write_batches(std::shared_ptr<RoutingUpdates> self, netfilter::NftManager nft) {
    for (;;) {
        // Taken again for every batch, so a reload waiting for it gets its turn between two batches.
        const AsyncLock writer = co_await self->nft_lock_.lock();
        std::shared_ptr<Batch> batch;
        {
            auto shared = self->routing_.lock();
            if (!shared->next) {
                shared->writer_running = false;
                co_return;
            }
            batch = std::exchange(shared->next, nullptr);
            // Only a batch not yet written is ever learned again; its answers hold it, not it them.
            batch->contributors.clear();
        }
        std::exception_ptr failure;
        try {
            co_await nft.add_targets(batch->deltas.whitelist, batch->deltas.routes);
        } catch (...) {
            failure = std::current_exception();
        }
        // Cancelled, the writer ends here: its answers are released as in a stop, not told of a
        // failed script, and the next answer with something new starts a writer again.
        const bool cancelled = is_cancellation(failure);
        {
            auto shared = self->routing_.lock();
            std::erase_if(shared->pending, [&](const auto& entry) { return entry.second.batch == batch; });
            if (failure) {
                // Out of the state again, so that a later answer bringing them tries again.
                shared->state.forget(batch->deltas);
            }
            if (cancelled) {
                batch->abandoned = true;
                shared->writer_running = false;
            } else if (failure) {
                batch->failure = to_error(failure);
            }
        }
        batch->done.set();
        if (cancelled) {
            std::rethrow_exception(failure);
        }
    }
}

void RoutingUpdates::begin_shutdown() {
    std::shared_ptr<Batch> abandoned;
    {
        auto shared = routing_.lock();
        shared->stopping = true;
        if (shared->next) {
            abandoned = std::exchange(shared->next, nullptr);
            std::erase_if(shared->pending, [&](const auto& entry) { return entry.second.batch == abandoned; });
            shared->state.forget(abandoned->deltas);
            abandoned->abandoned = true;
            abandoned->contributors.clear();
        }
    }
    if (abandoned) {
        abandoned->done.set();
    }
}

void RoutingUpdates::refill_after_replace(Shared& shared) {
    // Nothing is running while a rebuild holds the writer lock: every pending address is the next
    // batch's, and its answers learn again in the fresh state, in their order.
    shared.pending.clear();
    auto stale = std::exchange(shared.next, nullptr);
    if (!stale) {
        return;
    }
    auto contributors = std::move(stale->contributors);
    stale->deltas = {};
    stale->contributors.clear();
    for (const auto& ticket : contributors) {
        const auto learned = shared.state.apply_resolution(ticket->resolution);
        ticket->brought_new = !holds_nothing(learned);
        ticket->whitelist = !learned.whitelist.empty();
        if (ticket->brought_new) {
            join(shared, stale, ticket, learned);
        }
    }
    if (holds_nothing(stale->deltas)) {
        stale->done.set();
    } else {
        shared.next = std::move(stale);
    }
}

void RoutingUpdates::join_deferred(Shared& shared) {
    for (const auto& ticket : std::exchange(shared.deferred, {})) {
        attach(shared, ticket, shared.state.apply_resolution(ticket->resolution));
    }
}

Task<std::size_t> RoutingUpdates::rebuild(std::optional<RoutingState> fresh, const netfilter::NftManager& nft,
                                          const config::GatewayConfig& gateway) {
    // A new state's table content depends only on it: built before any lock.
    std::vector<netfilter::RoutingEntry> entries;
    netfilter::RoutingWhitelist whitelist;
    if (fresh) {
        entries = fresh->to_routing_entries();
        whitelist = fresh->to_routing_whitelist();
    }
    AsyncLock writer = co_await nft_lock_.lock();
    const bool replacing = fresh.has_value();
    {
        auto shared = routing_.lock();
        shared->rebuilding = true;
        if (replacing) {
            shared->state = std::move(*fresh);
        } else {
            // Under the writer lock: every address written so far is in this copy.
            entries = shared->state.to_routing_entries();
            whitelist = shared->state.to_routing_whitelist();
        }
    }
    std::exception_ptr failure;
    try {
        co_await nft.sync(entries, whitelist, gateway);
    } catch (...) {
        failure = std::current_exception();
    }
    bool start = false;
    {
        auto shared = routing_.lock();
        shared->rebuilding = false;
        if (replacing) {
            refill_after_replace(*shared);
        }
        join_deferred(*shared);
        start = claim_writer(*shared);
    }
    writer.unlock();
    if (start) {
        start_writer(nft);
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
    co_return entries.size();
}

Task<void> RoutingUpdates::sync(const netfilter::NftManager& nft, const config::GatewayConfig& gateway) {
    co_await rebuild(std::nullopt, nft, gateway);
}

Task<std::size_t> RoutingUpdates::replace(RoutingState fresh, const netfilter::NftManager& nft,
                                          const config::GatewayConfig& gateway) {
    co_return co_await rebuild(std::move(fresh), nft, gateway);
}

}  // namespace tarnwick::dns
