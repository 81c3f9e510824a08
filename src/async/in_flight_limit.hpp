#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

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
// Permits and waiters share the limit's state, so either may outlive the limit itself: a task
// destroyed at the runtime's end gives its permit back after whatever owned the limit is gone.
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

    std::size_t capacity() const noexcept;
    // Places held now, and free now; snapshots, for decisions that tolerate a race, logs and tests.
    std::size_t in_use() const noexcept;
    std::size_t available() const noexcept;

private:
    friend class InFlightPermit;
    struct State;

    std::shared_ptr<State> state_;
};

// Places of an InFlightLimit (one, or more joined into one permit), given back when destroyed (on
// any thread) or by release().
class [[nodiscard]] InFlightPermit {
public:
    InFlightPermit() noexcept = default;
    InFlightPermit(InFlightPermit&& other) noexcept
        : state_(std::move(other.state_)), places_(std::exchange(other.places_, 0)) {}
    InFlightPermit& operator=(InFlightPermit&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
            places_ = std::exchange(other.places_, 0);
        }
        return *this;
    }
    InFlightPermit(const InFlightPermit&) = delete;
    InFlightPermit& operator=(const InFlightPermit&) = delete;
    ~InFlightPermit() { release(); }

    void release() noexcept;
    bool held() const noexcept { return state_ != nullptr; }
    explicit operator bool() const noexcept { return held(); }
    // Places this permit holds; 0 when empty.
    std::size_t places() const noexcept { return places_; }
    // Takes over the places of `other`, a permit of the same limit (or an empty one), so that
    // something holding more than one place gives them back together.
    void join(InFlightPermit&& other) noexcept;

private:
    friend struct InFlightLimit::State;
    explicit InFlightPermit(std::shared_ptr<InFlightLimit::State> state) noexcept
        : state_(std::move(state)), places_(1) {}
    std::shared_ptr<InFlightLimit::State> state_;
    std::size_t places_ = 0;
};

}  // namespace tarnwick
