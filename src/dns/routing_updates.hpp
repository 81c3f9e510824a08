#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "async/async_mutex.hpp"
#include "async/lock_guarded.hpp"
#include "async/read_mostly.hpp"
#include "async/task.hpp"
#include "common/error.hpp"
#include "config/config.hpp"
#include "dns/message_rules.hpp"
#include "dns/routing_state.hpp"
#include "dns/routing_view.hpp"
#include "netfilter/nft_manager.hpp"

namespace tarnwick::netfilter {
class MarkTableElements;
struct ElementWriteOutcome;
}  // namespace tarnwick::netfilter

namespace tarnwick::dns {

// How one answer's routing update ended.
struct RoutingUpdateOutcome {
    bool script_applied = false;   // the answer's own new addresses were written, or found in their sets
    bool whitelist = false;        // ... to the whitelist sets
    std::optional<Error> failure;  // why its addresses may be missing from the sets
};

// The routing state and every write of the mark table from the DNS side. Only through this type
// can code reach the state, so its locking cannot be bypassed:
// - `nft_lock_` is taken by writers only (element batches, the initial sync, reloads), so at most
//   one write of the DNS side, a netlink batch or an nft script, runs at a time;
// - `routing_` is a short in-memory lock, never held across a wait; where both are taken,
//   `nft_lock_` comes first.
// An answer whose addresses every set it belongs to holds already, none still pending, is done at
// once from the published view, without `routing_`; any other takes `routing_` alone, and one
// whose addresses are all recorded and none still pending is done at once there too. New addresses join the next batch:
// answers arriving while a batch is written share the next one, one netlink transaction for all of them, sent from the
// runtime's blocking pool. A sync or reload waiting for the writer lock gets it after the batch in flight. During a
// sync or reload every answer waits, and one that waited applies its resolution to the new state afterwards; so does
// every answer that a reload finds waiting for the batch not yet written.
class RoutingUpdates : public std::enable_shared_from_this<RoutingUpdates> {
    struct Ticket;

public:
    // The locks live on `executor`; the element batches block a thread of `blocking_pool`.
    RoutingUpdates(Executor executor, Executor blocking_pool, RoutingState state);
    RoutingUpdates(const RoutingUpdates&) = delete;
    RoutingUpdates& operator=(const RoutingUpdates&) = delete;
    ~RoutingUpdates();

    // What an answer still waits for after its in-memory step.
    class Wait {
    public:
        Wait(Wait&&) noexcept = default;
        Wait& operator=(Wait&&) noexcept = default;
        ~Wait();

    private:
        friend class RoutingUpdates;
        Wait(std::shared_ptr<RoutingUpdates> owner, std::shared_ptr<Ticket> ticket);
        // What the ticket waits for is read under the owner's `routing_`: a reload may change it.
        std::shared_ptr<RoutingUpdates> owner_;
        std::shared_ptr<Ticket> ticket_;
    };

    // The answer's in-memory step, without waiting: its outcome when nothing is left to wait for
    // (nothing new and nothing pending), otherwise what finish() waits for. The resolution is
    // applied whatever the wait's end; its addresses reach the sets with their batch. `limit` is
    // the answer's own time limit, which also bounds how long its batch is retried.
    std::variant<RoutingUpdateOutcome, Wait> begin(const DnsResolution& resolution, const netfilter::NftManager& nft,
                                                   std::chrono::milliseconds limit);
    // Whether the published view alone tells that the answer brings nothing new and waits for
    // nothing: what begin() answers without taking `routing_`. False while a sync or reload runs.
    bool settled(const DnsResolution& resolution) const;
    // Waits at most `limit` until the sets hold the answer's addresses. Throws only on cancellation.
    static Task<RoutingUpdateOutcome> finish(Wait wait, std::chrono::milliseconds limit);
    // begin() and, when needed, finish().
    Task<RoutingUpdateOutcome> apply(const DnsResolution& resolution, const netfilter::NftManager& nft,
                                     std::chrono::milliseconds limit);

    // Writes the whole mark table from the state; throws the sync's error unchanged.
    Task<void> sync(const netfilter::NftManager& nft, const config::GatewayConfig& gateway);
    // Swaps in `fresh` (learned addresses are forgotten) and rewrites the mark table; throws the
    // sync's error unchanged, with the new state in place all the same. The number of entries.
    Task<std::size_t> replace(RoutingState fresh, const netfilter::NftManager& nft,
                              const config::GatewayConfig& gateway);

    // From now on no element batch starts: an answer that would need one is answered without it.
    void begin_shutdown();
    // The stop, before the mark table is deleted: begin_shutdown(), then the writer lock, waited for
    // at most `bound` (nothing when the bound passed). Either way no batch, sync or reload starts
    // afterwards; hold the lock while the tables are deleted.
    Task<std::optional<AsyncLock>> close(std::chrono::milliseconds bound);

    // The writer task of the moment; finished when none runs. Cancelled, it ends after its batch
    // in flight and hands the next batch to a new writer.
    JoinHandle writer() const;
    // Syncs and reloads waiting for the writer lock.
    std::size_t rebuilds_waiting() const;

private:
    struct Batch;
    struct Pending {
        std::shared_ptr<Batch> batch;
        bool whitelist = false;
    };
    struct Shared {
        RoutingState state;
        bool rebuilding = false;  // an initial sync or a reload holds the writer lock
        std::size_t rebuilds_waiting = 0;
        bool stopping = false;
        bool closed = false;  // the stop took the writer lock: nothing writes any more
        bool writer_running = false;
        std::uint64_t writer_number = 0;  // of the last writer started
        JoinHandle writer;
        std::shared_ptr<Batch> next;  // the batch the writer takes next
        std::map<IpAddress, Pending> pending;
        std::vector<std::shared_ptr<Ticket>> deferred;  // answers that came during a rebuild
        // Changed only by the holder of `nft_lock_`, once the kernel has accepted a batch or a sync.
        WrittenAddresses written;
    };

    // Under `routing_`: what the answer waits for, given what its in-memory step learned.
    static void attach(Shared& shared, const std::shared_ptr<Ticket>& ticket, ResolutionDeltas learned);
    static bool any_pending(const Shared& shared, const DnsResolution& resolution);
    // Under `routing_`: the ticket's newly learned addresses go into `batch` and become pending.
    static Pending join(Shared& shared, const std::shared_ptr<Batch>& batch, const std::shared_ptr<Ticket>& ticket,
                        const ResolutionDeltas& learned);
    // Until no batch the ticket waits for is still to be written, however a reload changes them.
    static Task<void> until_written(std::shared_ptr<RoutingUpdates> owner, std::shared_ptr<Ticket> ticket);
    // Under `routing_`, once the ticket waits for nothing: how its answer's update ended.
    static RoutingUpdateOutcome outcome_of(const Ticket& ticket);
    // Under `routing_`: non-zero when the caller must start the writer, which then has this number.
    static std::uint64_t claim_writer(Shared& shared);
    // Under `routing_`: the outcome of a written batch; failed addresses leave the state again.
    static void settle(Shared& shared, Batch& batch, netfilter::ElementWriteOutcome outcome);
    // Under `routing_`, at the end of a reload: every answer of the batch not yet written, those
    // that only waited for it included, is learned again from the fresh state in arrival order.
    static void refill_after_replace(Shared& shared);
    static void join_deferred(Shared& shared);
    // Under `routing_`, after each change of what the view shows: none during a rebuild.
    void publish(const Shared& shared);

    void start_writer(const netfilter::NftManager& nft, std::uint64_t number);
    static Task<void> write_batches(std::shared_ptr<RoutingUpdates> self, netfilter::NftManager nft);
    // The writer lock for a sync or reload, which no new writer takes meanwhile.
    Task<AsyncLock> lock_for_rebuild(const netfilter::NftManager& nft);
    // The initial sync (without `fresh`) or a reload; the number of entries written.
    Task<std::size_t> rebuild(std::optional<RoutingState> fresh, const netfilter::NftManager& nft,
                              const config::GatewayConfig& gateway);

    Executor executor_;
    Executor blocking_pool_;
    AsyncMutex nft_lock_;
    LockGuarded<Shared> routing_;
    // Read by answers without any lock; stored only under `routing_`.
    ReadMostly<RoutingView> view_;
    // Reached only by the holder of `nft_lock_`; shared with the blocking call in flight.
    std::shared_ptr<netfilter::MarkTableElements> elements_;
};

}  // namespace tarnwick::dns
