#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "async/channel_senders.hpp"
#include "async/doorbell.hpp"
#include "async/task_types.hpp"

namespace tarnwick {

// The receiver fell more than the capacity behind; it goes on with the oldest message still kept.
struct BroadcastLagged {
    std::uint64_t missed = 0;
    bool operator==(const BroadcastLagged&) const = default;
};
// Every sender is gone and every message was read.
struct BroadcastClosed {
    bool operator==(const BroadcastClosed&) const = default;
};
template <typename T>
using BroadcastResult = std::variant<T, BroadcastLagged, BroadcastClosed>;

namespace detail {

template <typename T>
struct BroadcastShared {
    explicit BroadcastShared(std::size_t cap) : capacity(cap < 1 ? 1 : cap) {}

    void ring_all() {
        for (const auto& bell : doorbells) {
            bell->ring();
        }
    }

    void last_sender_gone() { ring_all(); }

    const std::size_t capacity;
    std::mutex mutex;
    std::deque<T> kept;          // the last `capacity` messages
    std::uint64_t next_seq = 0;  // number of the next message; kept holds [next_seq - size, next_seq)
    std::size_t senders = 0;
    std::vector<std::shared_ptr<Doorbell>> doorbells;  // one per live receiver
};

}  // namespace detail

template <typename T>
class BroadcastReceiver;

// Sending end of a broadcast channel: every receiver gets its own copy of every message sent after
// it subscribed. Copies count as further senders; the channel closes when the last one goes.
template <typename T>
class BroadcastSender {
public:
    // Never waits: a message a receiver has not read yet is overwritten once `capacity` newer
    // ones came. Returns how many receivers will see it.
    std::size_t send(T message) const {
        std::lock_guard lock(shared_->mutex);
        if (shared_->kept.size() == shared_->capacity) {
            shared_->kept.pop_front();
        }
        shared_->kept.push_back(std::move(message));
        ++shared_->next_seq;
        shared_->ring_all();
        return shared_->doorbells.size();
    }

    // A new receiver that sees only what is sent from now on.
    BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(shared_.pointer()); }

    std::size_t receiver_count() const {
        std::lock_guard lock(shared_->mutex);
        return shared_->doorbells.size();
    }

private:
    template <typename U>
    friend std::pair<BroadcastSender<U>, BroadcastReceiver<U>> make_broadcast(Executor executor, std::size_t capacity);
    explicit BroadcastSender(std::shared_ptr<detail::BroadcastShared<T>> shared) : shared_(std::move(shared)) {}

    detail::SenderShare<detail::BroadcastShared<T>> shared_;
};

// Receiving end of a broadcast channel. Move only; each subscription reads at its own pace.
template <typename T>
class BroadcastReceiver {
public:
    BroadcastReceiver(BroadcastReceiver&&) noexcept = default;
    BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
        if (this != &other) {
            unsubscribe();
            shared_ = std::move(other.shared_);
            doorbell_ = std::move(other.doorbell_);
            next_ = other.next_;
        }
        return *this;
    }
    BroadcastReceiver(const BroadcastReceiver&) = delete;
    BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
    ~BroadcastReceiver() { unsubscribe(); }

    // The next message, BroadcastLagged when messages were overwritten before this receiver read
    // them, or BroadcastClosed. Cancelling the wait loses nothing.
    Task<BroadcastResult<T>> receive() {
        for (;;) {
            if (auto ready = try_receive()) {
                co_return std::move(*ready);
            }
            co_await doorbell_->wait();
        }
    }

    // As receive(), without waiting: nothing when no outcome is ready yet.
    std::optional<BroadcastResult<T>> try_receive() {
        std::lock_guard lock(shared_->mutex);
        const std::uint64_t oldest = shared_->next_seq - shared_->kept.size();
        if (next_ < oldest) {
            const std::uint64_t missed = oldest - next_;
            next_ = oldest;
            return BroadcastResult<T>(BroadcastLagged{missed});
        }
        if (next_ < shared_->next_seq) {
            return BroadcastResult<T>(std::in_place_index<0>,
                                      shared_->kept[static_cast<std::size_t>(next_++ - oldest)]);
        }
        if (shared_->senders == 0) {
            return BroadcastResult<T>(BroadcastClosed{});
        }
        return std::nullopt;
    }

private:
    friend class BroadcastSender<T>;
    template <typename U>
    friend std::pair<BroadcastSender<U>, BroadcastReceiver<U>> make_broadcast(Executor executor, std::size_t capacity);
    explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastShared<T>> shared)
        : shared_(std::move(shared)), doorbell_(std::make_shared<Doorbell>()) {
        std::lock_guard lock(shared_->mutex);
        next_ = shared_->next_seq;
        shared_->doorbells.push_back(doorbell_);
    }
    void unsubscribe() {
        if (!shared_) {
            return;  // moved from
        }
        std::lock_guard lock(shared_->mutex);
        std::erase(shared_->doorbells, doorbell_);
    }

    std::shared_ptr<detail::BroadcastShared<T>> shared_;
    std::shared_ptr<Doorbell> doorbell_;
    std::uint64_t next_ = 0;
};

// A broadcast channel that keeps up to `capacity` (at least 1) unread messages per receiver. The
// executor is where its users run; the channel itself needs none.
template <typename T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> make_broadcast(Executor /*executor*/, std::size_t capacity) {
    auto shared = std::make_shared<detail::BroadcastShared<T>>(capacity);
    BroadcastSender<T> sender(shared);
    BroadcastReceiver<T> receiver(shared);
    return {std::move(sender), std::move(receiver)};
}

}  // namespace tarnwick
