#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "async/lock_guarded.hpp"
#include "async/task_types.hpp"

namespace tarnwick {

class AsyncLock;

// A mutex for coroutines: a waiter suspends instead of blocking its thread, so a holder may keep it
// across co_await.
//
// Unlocking frees the lock and wakes the first waiter, which then competes with any newcomer: a
// newcomer that finds the lock free takes it without suspending. Handing the lock to a waiter that is
// not running yet would keep it held, idle, until that waiter's thread wakes, and every arrival in
// the meantime would queue behind it (a convoy). Only one waiter is awake at a time; the others keep
// their arrival order.
//
// A first waiter that has been passed over for long is handed the lock directly at the next unlock,
// so a writer is never starved by a stream of short holders. "Long" is counted, not timed: waiting
// behind one long holder (a multi-second nft run) is no reason to give up barging, being beaten to
// the lock again and again is.
//
// A waiter cancelled while queued leaves the queue; one woken or handed the lock just as it was
// cancelled passes the wake-up or the lock on to the next waiter.
class AsyncMutex {
public:
    // The first waiter is handed the lock once it has been woken and found it taken again this many
    // times: each such loss cost it a wake-up, so it waits at most a few wake-ups however often
    // others take the lock, and handing over (with its idle gap) stays rarer than one in three wakes.
    static constexpr int kLossesBeforeHandOff = 2;
    // ... or once others have taken the lock this many times while it stood first. This bounds its
    // wait in acquisitions even while it never gets to run, and is large enough that an idle gap per
    // hand-over stays small next to the barging acquisitions between two.
    static constexpr int kPassesBeforeHandOff = 128;

    AsyncMutex() = default;
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    // Waits for the lock. Cancelling the wait leaves the mutex as it was.
    Task<AsyncLock> lock();
    // The lock when it is free at once.
    std::optional<AsyncLock> try_lock();

private:
    friend class AsyncLock;
    struct Waiter;
    struct State {
        bool locked = false;
        // In arrival order. Only the first is ever woken; while the lock is free, it is awake.
        std::deque<std::shared_ptr<Waiter>> waiters;

        void take_free() noexcept;
        void remove(const std::shared_ptr<Waiter>& waiter) noexcept;
        std::shared_ptr<Waiter> wake_first() noexcept;
    };

    void unlock() noexcept;
    // A waiter going away without the lock (cancelled): out of the queue, and what it was given
    // goes to the next one.
    void leave(const std::shared_ptr<Waiter>& waiter) noexcept;

    LockGuarded<State> state_;
};

// Holds an AsyncMutex until destroyed or unlock().
class [[nodiscard]] AsyncLock {
public:
    AsyncLock(AsyncLock&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    AsyncLock& operator=(AsyncLock&& other) noexcept {
        if (this != &other) {
            unlock();
            mutex_ = std::exchange(other.mutex_, nullptr);
        }
        return *this;
    }
    AsyncLock(const AsyncLock&) = delete;
    AsyncLock& operator=(const AsyncLock&) = delete;
    ~AsyncLock() { unlock(); }

    void unlock() noexcept {
        if (mutex_ != nullptr) {
            std::exchange(mutex_, nullptr)->unlock();
        }
    }
    bool owns_lock() const noexcept { return mutex_ != nullptr; }

private:
    friend class AsyncMutex;
    explicit AsyncLock(AsyncMutex* mutex) noexcept : mutex_(mutex) {}
    AsyncMutex* mutex_;
};

// A value reachable only while holding its AsyncMutex.
template <typename T>
class AsyncGuarded {
public:
    class Guard {
    public:
        T& operator*() const noexcept { return *value_; }
        T* operator->() const noexcept { return value_; }

    private:
        friend class AsyncGuarded;
        Guard(AsyncLock lock, T* value) : lock_(std::move(lock)), value_(value) {}
        AsyncLock lock_;
        T* value_;
    };

    explicit AsyncGuarded(T value) : value_(std::move(value)) {}

    Task<Guard> lock() { co_return Guard(co_await mutex_.lock(), &value_); }

private:
    AsyncMutex mutex_;
    T value_;
};

}  // namespace tarnwick
