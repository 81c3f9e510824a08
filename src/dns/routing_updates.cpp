#include "dns/routing_updates.hpp"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <utility>

#include "async/async_error.hpp"
#include "async/async_event.hpp"
#include "async/run_blocking.hpp"
#include "async/task.hpp"
#include "async/time_limit.hpp"
#include "netfilter/mark_table_elements.hpp"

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

// A batch's addresses without those refused one at a time.
ResolutionDeltas accepted(ResolutionDeltas deltas, const std::map<IpAddress, Error>& refused) {
    if (refused.empty()) {
        return deltas;
    }
    const auto drop = [&](std::vector<IpAddress>& addresses) {
        std::erase_if(addresses, [&](const IpAddress& address) { return refused.contains(address); });
    };
    drop(deltas.whitelist.ipv4);
    drop(deltas.whitelist.ipv6);
    for (auto& delta : deltas.routes) {
        drop(delta.ipv4);
        drop(delta.ipv6);
    }
    return deltas;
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

Task<bool> cancelled_meanwhile() {
    const auto state = co_await boost::asio::this_coro::cancellation_state;
    co_return state.cancelled() != boost::asio::cancellation_type::none;
}

}  // namespace

// The new addresses that one netlink transaction writes, and the answers waiting for it.
struct RoutingUpdates::Batch {
    ResolutionDeltas deltas;
    // Every answer that waits for it, in arrival order, until the batch is taken: a reload learns
    // them again. Cleared when taken, as each of them holds the batch.
    std::vector<std::shared_ptr<Ticket>> answers;
    // The longest time limit of its answers: after that long nobody waits for a retry.
    std::chrono::milliseconds limit{0};
    // Written before `done` is set: the whole batch failed, or some addresses were refused alone.
    std::optional<Error> failure;
    std::map<IpAddress, Error> refused;
    bool abandoned = false;  // the stop came before it could run
    AsyncEvent done;
};

// One answer that has something to wait for.
struct RoutingUpdates::Ticket {
    Ticket(DnsResolution answer, std::chrono::milliseconds time_limit)
        : resolution(std::move(answer)), limit(time_limit) {}

    DnsResolution resolution;
    std::chrono::milliseconds limit;
    // Written under `routing_`, first before `recorded` is set; a reload may learn the answer again
    // before its batch is written, so they are read under `routing_` too.
    bool brought_new = false;
    bool whitelist = false;
    bool abandoned = false;
    std::vector<Pending> waits;
    AsyncEvent recorded;
};

RoutingUpdates::RoutingUpdates(Executor executor, Executor blocking_pool, RoutingState state)
    : executor_(std::move(executor)),
      blocking_pool_(std::move(blocking_pool)),
      elements_(std::make_shared<netfilter::MarkTableElements>()) {
    auto shared = routing_.lock();
    shared->state = std::move(state);
    publish(*shared);
}

RoutingUpdates::~RoutingUpdates() {
    // A batch and the tickets of its answers point at each other until it is taken.
    if (const auto& next = routing_.lock()->next) {
        next->answers.clear();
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
            if (pending.batch == shared.next) {
                pending.batch->answers.push_back(ticket);
            }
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
            // No batch starts any more; the state keeps only what the sets hold.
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
    batch->limit = std::max(batch->limit, ticket->limit);
    return own;
}

std::uint64_t RoutingUpdates::claim_writer(Shared& shared) {
    // A sync or reload that waits for the lock starts the writer itself when it is done.
    if (shared.writer_running || !shared.next || shared.rebuilding || shared.rebuilds_waiting > 0 || shared.closed) {
        return 0;
    }
    shared.writer_running = true;
    return ++shared.writer_number;
}

RoutingUpdates::Wait::Wait(std::shared_ptr<RoutingUpdates> owner, std::shared_ptr<Ticket> ticket)
    : owner_(std::move(owner)), ticket_(std::move(ticket)) {}
RoutingUpdates::Wait::~Wait() = default;

std::variant<RoutingUpdateOutcome, RoutingUpdates::Wait> RoutingUpdates::begin(const DnsResolution& resolution,
                                                                               const netfilter::NftManager& nft,
                                                                               std::chrono::milliseconds limit) {
    if (settled(resolution)) {
        return RoutingUpdateOutcome{};
    }
    std::shared_ptr<Ticket> ticket;
    std::uint64_t start = 0;
    {
        auto shared = routing_.lock();
        if (shared->rebuilding) {
            ticket = std::make_shared<Ticket>(resolution, limit);
            shared->deferred.push_back(ticket);
        } else {
            auto learned = shared->state.apply_resolution(resolution);
            if (holds_nothing(learned) && !any_pending(*shared, resolution)) {
                return RoutingUpdateOutcome{};
            }
            ticket = std::make_shared<Ticket>(resolution, limit);
            const auto pending_before = shared->pending.size();
            attach(*shared, ticket, std::move(learned));
            if (shared->pending.size() != pending_before) {
                publish(*shared);
            }
            start = claim_writer(*shared);
        }
    }
    if (start) {
        start_writer(nft, start);
    }
    return Wait(shared_from_this(), std::move(ticket));
}

bool RoutingUpdates::settled(const DnsResolution& resolution) const {
    return view_.read([&](const RoutingView* view) { return view && view->nothing_new(resolution); });
}

Task<void> RoutingUpdates::until_written(std::shared_ptr<RoutingUpdates> owner, std::shared_ptr<Ticket> ticket) {
    co_await ticket->recorded.wait();
    for (;;) {
        std::shared_ptr<Batch> open;
        {
            const auto shared = owner->routing_.lock();
            const auto unwritten = std::find_if(ticket->waits.begin(), ticket->waits.end(),
                                                [](const Pending& pending) { return !pending.batch->done.is_set(); });
            if (unwritten == ticket->waits.end()) {
                co_return;
            }
            open = unwritten->batch;
        }
        co_await open->done.wait();
    }
}

RoutingUpdateOutcome RoutingUpdates::outcome_of(const Ticket& ticket) {
    if (ticket.abandoned) {
        return {.failure = Error("shutting down")};
    }
    const auto refusal = [&](const Batch& batch) -> const Error* {
        if (batch.refused.empty()) {
            return nullptr;
        }
        for (const auto* family : {&ticket.resolution.ipv4, &ticket.resolution.ipv6}) {
            for (const auto& address : *family) {
                if (const auto found = batch.refused.find(address); found != batch.refused.end()) {
                    return &found->second;
                }
            }
        }
        return nullptr;
    };
    for (const auto& pending : ticket.waits) {
        if (pending.batch->abandoned) {
            return {.failure = Error("shutting down")};
        }
        if (pending.batch->failure) {
            return {.failure = context_for(*pending.batch->failure, pending.whitelist)};
        }
        if (const auto* refused = refusal(*pending.batch)) {
            return {.failure = context_for(*refused, pending.whitelist)};
        }
    }
    return {.script_applied = ticket.brought_new, .whitelist = ticket.whitelist};
}

Task<RoutingUpdateOutcome> RoutingUpdates::finish(Wait wait, std::chrono::milliseconds limit) {
    const auto owner = std::move(wait.owner_);
    const auto ticket = std::move(wait.ticket_);
    if (!co_await within(limit, until_written(owner, ticket))) {
        co_return RoutingUpdateOutcome{
            .failure = Error(fmt::format("routing update did not finish within {} ms", limit.count()))};
    }
    RoutingUpdateOutcome outcome;
    {
        const auto shared = owner->routing_.lock();
        outcome = outcome_of(*ticket);
    }
    co_return outcome;
}

Task<RoutingUpdateOutcome> RoutingUpdates::apply(const DnsResolution& resolution, const netfilter::NftManager& nft,
                                                 std::chrono::milliseconds limit) {
    auto begun = begin(resolution, nft, limit);
    if (auto* done = std::get_if<RoutingUpdateOutcome>(&begun)) {
        co_return std::move(*done);
    }
    co_return co_await finish(std::get<Wait>(std::move(begun)), limit);
}

void RoutingUpdates::start_writer(const netfilter::NftManager& nft, std::uint64_t number) {
    auto handle = spawn_task(executor_, "dns routing update", write_batches(shared_from_this(), nft));
    auto shared = routing_.lock();
    // Unless it has ended already and a newer writer took its place.
    if (shared->writer_number == number) {
        shared->writer = std::move(handle);
    }
}

JoinHandle RoutingUpdates::writer() const { return routing_.lock()->writer; }

std::size_t RoutingUpdates::rebuilds_waiting() const { return routing_.lock()->rebuilds_waiting; }

void RoutingUpdates::settle(Shared& shared, Batch& batch, netfilter::ElementWriteOutcome outcome) {
    std::erase_if(shared.pending, [&](const auto& entry) { return entry.second.batch.get() == &batch; });
    // Failed addresses leave the state again, so that a later answer bringing them tries again.
    if (outcome.failure) {
        shared.state.forget(batch.deltas);
        batch.failure = std::move(outcome.failure);
    } else if (!outcome.reasons.empty()) {
        shared.state.forget(ResolutionDeltas{std::move(outcome.refused_whitelist), std::move(outcome.refused_routes)});
        batch.refused = std::move(outcome.reasons);
    }
}

Task<void> RoutingUpdates::write_batches(std::shared_ptr<RoutingUpdates> self, netfilter::NftManager nft) {
    // A cancellation is looked at only between batches: a batch taken is always written and settled.
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    std::exception_ptr failure;
    try {
        for (;;) {
            // Taken again for every batch, so a reload waiting for it gets its turn between two batches.
            AsyncLock writer = co_await self->nft_lock_.lock();
            if (co_await cancelled_meanwhile()) {
                throw boost::system::system_error(boost::asio::error::operation_aborted);
            }
            std::shared_ptr<Batch> batch;
            {
                auto shared = self->routing_.lock();
                if (!shared->next || shared->rebuilds_waiting > 0 || shared->closed) {
                    shared->writer_running = false;
                    co_return;
                }
                batch = std::exchange(shared->next, nullptr);
                // Only a batch not yet written is ever learned again; its answers hold it, not it them.
                batch->answers.clear();
            }
            netfilter::ElementWriteOutcome outcome;
            WrittenAddresses known = self->routing_.lock()->written;
            try {
                auto plan = self->elements_->plan(batch->deltas.whitelist, batch->deltas.routes);
                const auto retry_until = std::chrono::steady_clock::now() + batch->limit;
                // Named, not written inside the co_await: g++ 12 would destroy its captures twice.
                auto write = [elements = self->elements_, table = nft.table, plan = std::move(plan), retry_until] {
                    return elements->write(table, plan, retry_until);
                };
                // The lock stays held until the kernel has answered: the call runs to its end however the
                // wait is cancelled.
                auto written = run_blocking(self->blocking_pool_, std::move(write));
                outcome = co_await std::move(written);
            } catch (...) {
                outcome.failure = to_error(std::current_exception());
            }
            if (!outcome.failure) {
                // Before the lock: a large fold costs no answer its wait.
                known = known.with(accepted(batch->deltas, outcome.reasons));
            }
            {
                auto shared = self->routing_.lock();
                shared->written = std::move(known);
                settle(*shared, *batch, std::move(outcome));
                self->publish(*shared);
            }
            batch->done.set();
            writer.unlock();
            if (co_await cancelled_meanwhile()) {
                throw boost::system::system_error(boost::asio::error::operation_aborted);
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // Cancelled (or failed outside a batch, which settles its own failures), the writer ends here
    // and hands the next batch to a new one, so its answers do not wait for their time limit.
    std::uint64_t start = 0;
    {
        auto shared = self->routing_.lock();
        shared->writer_running = false;
        start = claim_writer(*shared);
    }
    if (start) {
        self->start_writer(nft, start);
    }
    std::rethrow_exception(failure);
}

Task<std::optional<AsyncLock>> RoutingUpdates::close(std::chrono::milliseconds bound) {
    begin_shutdown();
    auto writer = co_await within(bound, nft_lock_.lock());
    routing_.lock()->closed = true;
    co_return writer;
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
            abandoned->answers.clear();
            publish(*shared);
        }
    }
    if (abandoned) {
        abandoned->done.set();
    }
}

void RoutingUpdates::refill_after_replace(Shared& shared) {
    // Nothing is running while a rebuild holds the writer lock: every pending address is the next
    // batch's. Each of its answers, one that only waited for another's address included, learns
    // again in the fresh state through the joining step, in arrival order, so that an answer
    // waiting for an address still pending there waits for it again. The batch stays the same
    // object: the answers' waits already hold it.
    shared.pending.clear();
    const auto stale = shared.next;
    if (!stale) {
        return;
    }
    const auto answers = std::exchange(stale->answers, {});
    stale->deltas = {};
    stale->limit = {};
    for (const auto& ticket : answers) {
        ticket->waits.clear();
        ticket->brought_new = false;
        ticket->whitelist = false;
        attach(shared, ticket, shared.state.apply_resolution(ticket->resolution));
    }
    if (holds_nothing(stale->deltas)) {
        // Nobody waits for it any more; the answers parked on it wake and find nothing to wait for.
        shared.next = nullptr;
        stale->done.set();
    }
}

void RoutingUpdates::publish(const Shared& shared) {
    if (shared.rebuilding) {
        view_.publish(nullptr);
        return;
    }
    std::vector<IpAddress> pending;
    pending.reserve(shared.pending.size());
    for (const auto& entry : shared.pending) {
        pending.push_back(entry.first);
    }
    view_.publish(std::make_unique<const RoutingView>(shared.state.targets(), shared.written, std::move(pending)));
}

void RoutingUpdates::join_deferred(Shared& shared) {
    for (const auto& ticket : std::exchange(shared.deferred, {})) {
        attach(shared, ticket, shared.state.apply_resolution(ticket->resolution));
    }
}

Task<AsyncLock> RoutingUpdates::lock_for_rebuild(const netfilter::NftManager& nft) {
    routing_.lock()->rebuilds_waiting += 1;
    std::exception_ptr failure;
    try {
        co_return co_await nft_lock_.lock();
    } catch (...) {
        failure = std::current_exception();
    }
    // A writer that stepped aside for this rebuild is started again.
    std::uint64_t start = 0;
    {
        auto shared = routing_.lock();
        shared->rebuilds_waiting -= 1;
        start = claim_writer(*shared);
    }
    if (start) {
        start_writer(nft, start);
    }
    std::rethrow_exception(failure);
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
    AsyncLock writer = co_await lock_for_rebuild(nft);
    const bool replacing = fresh.has_value();
    {
        auto shared = routing_.lock();
        shared->rebuilds_waiting -= 1;
        if (shared->closed) {
            throw Error("shutting down");
        }
        shared->rebuilding = true;
        // Unknown from before the state changes until the sync has ended.
        publish(*shared);
        if (replacing) {
            shared->state = std::move(*fresh);
            shared->written = {};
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
    std::uint64_t start = 0;
    {
        auto shared = routing_.lock();
        shared->rebuilding = false;
        // The sets as the sync left them; what waits to be written is checked against that.
        elements_->synced(nft.table, entries, whitelist, !failure);
        if (replacing) {
            refill_after_replace(*shared);
        }
        join_deferred(*shared);
        publish(*shared);
        start = claim_writer(*shared);
    }
    writer.unlock();
    if (start) {
        start_writer(nft, start);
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
