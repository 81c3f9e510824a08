#pragma once

#include <memory>
#include <vector>

#include "async/lock_guarded.hpp"
#include "async/task_types.hpp"

namespace tarnwick {

class Doorbell;

// Set once, awaited by any number of coroutines: every wait that began before set() returns after
// it, and every later wait returns at once. What the setter wrote before set() is visible to a
// waiter after its wait returns.
class AsyncEvent {
public:
    AsyncEvent() = default;
    AsyncEvent(const AsyncEvent&) = delete;
    AsyncEvent& operator=(const AsyncEvent&) = delete;

    // Wakes every waiter; later calls do nothing. Safe from any thread, never runs a waiter inline.
    void set();
    bool is_set() const;

    // Returns once the event is set; throws operation_aborted when the wait is cancelled, and the
    // event stays as it was.
    Task<void> wait();

private:
    struct State {
        bool set = false;
        std::vector<std::shared_ptr<Doorbell>> waiters;
    };
    LockGuarded<State> state_;
};

}  // namespace tarnwick
