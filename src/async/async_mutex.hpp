#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "async/task_types.hpp"

namespace tarnwick {

class AsyncLock;

// A mutex for coroutines: a waiter suspends instead of blocking its thread, so a holder may keep it
// across co_await. Waiters get it in arrival order; unlocking hands it straight to the first one.
// A waiter cancelled while queued leaves the queue and never takes the lock; one whose turn came
// just as it was cancelled passes the lock on to the next.
class AsyncMutex {
public:
    AsyncMutex() = default;
    // The mutex needs no executor (each waiter resumes on its own); this form stays for callers
    // written when it did.
    explicit AsyncMutex(const Executor& /*unused*/) {}
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    // Waits for the lock. Cancelling the wait leaves the mutex as it was.
    Task<AsyncLock> lock();
    // The lock when it is free at once.
    std::optional<AsyncLock> try_lock();

private:
    friend class AsyncLock;
    struct Waiter;
    void unlock() noexcept;

    std::mutex mutex_;
    bool locked_ = false;                           // also true while anyone waits
    std::deque<std::shared_ptr<Waiter>> waiters_;  // in arrival order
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
    // As AsyncMutex's: the executor is not needed.
    AsyncGuarded(const Executor& /*unused*/, T value) : value_(std::move(value)) {}

    Task<Guard> lock() { co_return Guard(co_await mutex_.lock(), &value_); }

private:
    AsyncMutex mutex_;
    T value_;
};

}  // namespace tarnwick
