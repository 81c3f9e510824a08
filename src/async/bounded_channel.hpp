#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "async/channel_senders.hpp"
#include "async/doorbell.hpp"
#include "async/task_types.hpp"
#include "common/error.hpp"

namespace tarnwick {

namespace detail {

// Asio's concurrent_channel is not used here: in 1.81 its close() leaves senders blocked on a
// full queue waiting, and a cancel() after close() completes them as if they were receivers.
template <typename T>
struct BoundedShared {
    // A send waiting for room; the receiver moves its value into the queue when it takes one.
    struct WaitingSend {
        explicit WaitingSend(T v) : value(std::move(v)) {}
        Doorbell bell;
        T value;
        bool accepted = false;
    };

    explicit BoundedShared(std::size_t cap) : capacity(cap < 1 ? 1 : cap) {}

    void last_sender_gone() { receiver_bell.ring(); }

    const std::size_t capacity;
    std::mutex mutex;
    std::deque<T> queue;
    std::deque<std::shared_ptr<WaitingSend>> waiting;  // in arrival order
    std::size_t senders = 0;
    bool receiver_gone = false;
    Doorbell receiver_bell;
};

}  // namespace detail

template <typename T>
class BoundedReceiver;

// Sending end of a bounded multi-producer, single-consumer channel. Copies are further senders.
template <typename T>
class BoundedSender {
public:
    // Queues `value`, waiting while the queue is full; waiting senders get room in arrival order.
    // Fails with "channel closed" once the receiver is gone, also when it goes during the wait.
    Task<void> send(T value) const {
        using Waiting = typename detail::BoundedShared<T>::WaitingSend;
        auto& shared = *shared_;
        std::shared_ptr<Waiting> waiting;
        {
            std::lock_guard lock(shared.mutex);
            if (shared.receiver_gone) {
                throw Error("channel closed");
            }
            if (shared.waiting.empty() && shared.queue.size() < shared.capacity) {
                shared.queue.push_back(std::move(value));
                shared.receiver_bell.ring();
                co_return;
            }
            waiting = std::make_shared<Waiting>(std::move(value));
            shared.waiting.push_back(waiting);
        }
        auto [code] = co_await waiting->bell.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        {
            std::lock_guard lock(shared.mutex);
            if (waiting->accepted) {
                co_return;  // the value is queued, even if this wait was cancelled meanwhile
            }
            if (shared.receiver_gone) {
                throw Error("channel closed");
            }
            std::erase(shared.waiting, waiting);
        }
        throw boost::system::system_error(code ? code : boost::asio::error::operation_aborted);
    }

    // Queues `value` when there is room; false when the queue is full or the receiver is gone.
    bool try_send(T value) const {
        std::lock_guard lock(shared_->mutex);
        if (shared_->receiver_gone || !shared_->waiting.empty() || shared_->queue.size() >= shared_->capacity) {
            return false;
        }
        shared_->queue.push_back(std::move(value));
        shared_->receiver_bell.ring();
        return true;
    }

    bool is_closed() const {
        std::lock_guard lock(shared_->mutex);
        return shared_->receiver_gone;
    }

private:
    template <typename U>
    friend std::pair<BoundedSender<U>, BoundedReceiver<U>> make_bounded_channel(Executor executor,
                                                                                std::size_t capacity);
    explicit BoundedSender(std::shared_ptr<detail::BoundedShared<T>> shared) : shared_(std::move(shared)) {}

    detail::SenderShare<detail::BoundedShared<T>> shared_;
};

// Receiving end; when it goes, every sender, waiting or not, fails with "channel closed".
template <typename T>
class BoundedReceiver {
public:
    BoundedReceiver(BoundedReceiver&&) noexcept = default;
    BoundedReceiver& operator=(BoundedReceiver&& other) noexcept {
        BoundedReceiver moved(std::move(other));
        std::swap(shared_, moved.shared_);
        std::swap(ended_, moved.ended_);
        return *this;
    }
    BoundedReceiver(const BoundedReceiver&) = delete;
    BoundedReceiver& operator=(const BoundedReceiver&) = delete;
    ~BoundedReceiver() {
        if (!shared_) {
            return;  // moved from
        }
        std::lock_guard lock(shared_->mutex);
        shared_->receiver_gone = true;
        for (const auto& waiting : shared_->waiting) {
            waiting->bell.ring();
        }
        shared_->waiting.clear();
        shared_->queue.clear();
    }

    // The next value, or nothing once every sender is gone and the queue is empty. Safe to race
    // against other events with ||: a wait that loses the race takes no value.
    Task<std::optional<T>> receive() {
        for (;;) {
            if (auto ready = try_receive()) {
                co_return ready;
            }
            if (ended_) {
                co_return std::nullopt;
            }
            auto [code] = co_await shared_->receiver_bell.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
            if (code) {
                throw boost::system::system_error(code);
            }
            // The ring may arrive just as another event won the race and cancelled this wait.
            const auto state = co_await boost::asio::this_coro::cancellation_state;
            if (state.cancelled() != boost::asio::cancellation_type::none) {
                throw boost::system::system_error(boost::asio::error::operation_aborted);
            }
        }
    }

    // A queued value without waiting; nothing when none is queued.
    std::optional<T> try_receive() {
        std::lock_guard lock(shared_->mutex);
        if (!shared_->queue.empty()) {
            std::optional<T> value(std::move(shared_->queue.front()));
            shared_->queue.pop_front();
            if (!shared_->waiting.empty()) {
                auto next = std::move(shared_->waiting.front());
                shared_->waiting.pop_front();
                shared_->queue.push_back(std::move(next->value));
                next->accepted = true;
                next->bell.ring();
            }
            return value;
        }
        if (shared_->senders == 0) {
            ended_ = true;
        }
        return std::nullopt;
    }

private:
    template <typename U>
    friend std::pair<BoundedSender<U>, BoundedReceiver<U>> make_bounded_channel(Executor executor,
                                                                                std::size_t capacity);
    explicit BoundedReceiver(std::shared_ptr<detail::BoundedShared<T>> shared) : shared_(std::move(shared)) {}

    std::shared_ptr<detail::BoundedShared<T>> shared_;
    bool ended_ = false;
};

// A channel that queues up to `capacity` (at least 1) unread values; a sender that finds it full
// waits until the receiver takes one. The executor is where its users run; the channel itself needs
// none.
template <typename T>
std::pair<BoundedSender<T>, BoundedReceiver<T>> make_bounded_channel(Executor /*executor*/, std::size_t capacity) {
    auto shared = std::make_shared<detail::BoundedShared<T>>(capacity);
    return {BoundedSender<T>(shared), BoundedReceiver<T>(std::move(shared))};
}

}  // namespace tarnwick
