#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "async/lock_guarded.hpp"
#include "async/task_types.hpp"

namespace tarnwick {

class InFlightPermit;

// At most `capacity` things in flight at once (queries, connections), each holding one permit.
// Taking and returning a permit is one atomic operation while nobody waits; the queue of waiters
// is touched only when the limit has been reached.
//
// A released permit wakes one waiter, which then competes for it with everyone else rather than
// being handed it: a hand-over would keep the permit taken while the waiter's continuation sits in
// its executor's queue.
//
// The limit must outlive its permits and its waiters; share it (shared_ptr) with whoever needs it.
class InFlightLimit {
public:
    explicit InFlightLimit(std::size_t capacity);
    InFlightLimit(const InFlightLimit&) = delete;
    InFlightLimit& operator=(const InFlightLimit&) = delete;

    // A permit when one is free now: for work that is dropped rather than queued (UDP datagrams).
    std::optional<InFlightPermit> try_acquire() noexcept;
    // Waits until a permit is free (an accept loop, before the next accept). Cancelling the wait
    // throws operation_aborted and takes no permit.
    Task<InFlightPermit> acquire();

    std::size_t capacity() const noexcept { return capacity_; }
    // Permits held now; a snapshot, for logs and tests.
    std::size_t in_use() const noexcept { return capacity_ - available_.load(std::memory_order_relaxed); }

private:
    friend class InFlightPermit;
    struct Waiter;

    void release() noexcept;
    void wake_one() noexcept;
    // Leaves the queue after a wait that ended without a wake-up of its own. When a wake-up had
    // already picked this waiter, it goes to the next one, so no free permit is left unclaimed.
    void leave_queue(const std::shared_ptr<Waiter>& waiter) noexcept;

    const std::size_t capacity_;
    std::atomic<std::size_t> available_;
    // Waiters in the queue; changed only under the queue's lock, read without it by release().
    std::atomic<std::size_t> waiting_{0};
    LockGuarded<std::deque<std::shared_ptr<Waiter>>> queue_;
};

// One place of an InFlightLimit, given back when destroyed (on any thread) or by release().
class [[nodiscard]] InFlightPermit {
public:
    InFlightPermit() noexcept = default;
    InFlightPermit(InFlightPermit&& other) noexcept : limit_(std::exchange(other.limit_, nullptr)) {}
    InFlightPermit& operator=(InFlightPermit&& other) noexcept {
        if (this != &other) {
            release();
            limit_ = std::exchange(other.limit_, nullptr);
        }
        return *this;
    }
    InFlightPermit(const InFlightPermit&) = delete;
    InFlightPermit& operator=(const InFlightPermit&) = delete;
    ~InFlightPermit() { release(); }

    void release() noexcept {
        if (limit_ != nullptr) {
            std::exchange(limit_, nullptr)->release();
        }
    }
    bool held() const noexcept { return limit_ != nullptr; }
    explicit operator bool() const noexcept { return held(); }

private:
    friend class InFlightLimit;
    explicit InFlightPermit(InFlightLimit* limit) noexcept : limit_(limit) {}
    InFlightLimit* limit_ = nullptr;
};

}  // namespace tarnwick
