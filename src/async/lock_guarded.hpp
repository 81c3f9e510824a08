#pragma once

#include <mutex>
#include <optional>
#include <utility>

namespace tarnwick {

// A value reachable only under its own std::mutex, for short in-memory sections that never wait
// while holding it (no co_await, no I/O); a holder that must wait takes an AsyncMutex instead.
//
//     LockGuarded<std::vector<int>> numbers;
//     numbers.lock()->push_back(1);
//     const auto size = numbers.with([](auto& all) { return all.size(); });
template <typename T>
class LockGuarded {
public:
    // The lock and the value it reaches; the lock goes with it.
    template <typename Value>
    class Holder {
    public:
        Value& operator*() const noexcept { return *value_; }
        Value* operator->() const noexcept { return value_; }

    private:
        friend class LockGuarded;
        Holder(std::unique_lock<std::mutex> lock, Value* value) noexcept : lock_(std::move(lock)), value_(value) {}
        std::unique_lock<std::mutex> lock_;
        Value* value_;
    };

    template <typename... Args>
    explicit LockGuarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
    LockGuarded(const LockGuarded&) = delete;
    LockGuarded& operator=(const LockGuarded&) = delete;

    Holder<T> lock() { return Holder<T>(std::unique_lock(mutex_), &value_); }
    Holder<const T> lock() const { return Holder<const T>(std::unique_lock(mutex_), &value_); }

    // The holder when the mutex is free at once.
    std::optional<Holder<T>> try_lock() {
        std::unique_lock lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock()) {
            return std::nullopt;
        }
        return Holder<T>(std::move(lock), &value_);
    }

    // fn(value) under the lock; its result.
    template <typename Fn>
    decltype(auto) with(Fn&& fn) {
        std::lock_guard lock(mutex_);
        return std::forward<Fn>(fn)(value_);
    }
    template <typename Fn>
    decltype(auto) with(Fn&& fn) const {
        std::lock_guard lock(mutex_);
        return std::forward<Fn>(fn)(value_);
    }

private:
    mutable std::mutex mutex_;
    T value_;
};

}  // namespace tarnwick
