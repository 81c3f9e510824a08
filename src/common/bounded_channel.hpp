#pragma once

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include "common/async_error.hpp"
#include "common/error.hpp"
#include "common/runtime.hpp"

namespace tarnwick {

namespace detail {

template <typename T>
struct BoundedShared {
    // An empty optional is the mark the last sender leaves behind.
    using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<T>)>;

    BoundedShared(Executor executor, std::size_t capacity) : channel(std::move(executor), capacity) {}

    Channel channel;
    std::atomic<std::size_t> senders{0};
    std::atomic<bool> senders_gone{false};
    std::atomic<bool> receiver_gone{false};
};

}  // namespace detail

template <typename T>
class BoundedReceiver;

// Sending end of a bounded multi-producer, single-consumer channel. Copies are further senders.
template <typename T>
class BoundedSender {
public:
    BoundedSender(const BoundedSender& other) : shared_(other.shared_) { ++shared_->senders; }
    BoundedSender& operator=(const BoundedSender& other) {
        BoundedSender copy(other);
        std::swap(shared_, copy.shared_);
        return *this;
    }
    BoundedSender(BoundedSender&& other) noexcept : shared_(std::move(other.shared_)) {}
    BoundedSender& operator=(BoundedSender&& other) noexcept {
        BoundedSender moved(std::move(other));
        std::swap(shared_, moved.shared_);
        return *this;
    }
    ~BoundedSender() {
        if (shared_ && --shared_->senders == 0) {
            // The receiver drains what is queued, then finds the mark or the flag.
            shared_->senders_gone = true;
            shared_->channel.try_send(boost::system::error_code{}, std::optional<T>{});
        }
    }

    // Queues `value`, waiting while the queue is full. Fails with "channel closed" once the
    // receiver is gone, also when it goes while this send waits.
    Task<void> send(T value) const {
        auto [code] = co_await shared_->channel.async_send(boost::system::error_code{}, std::optional<T>(std::move(value)),
                                                           boost::asio::as_tuple(boost::asio::use_awaitable));
        if (!code) {
            co_return;
        }
        if (shared_->receiver_gone) {
            throw Error("channel closed");
        }
        throw boost::system::system_error(code);
    }

    // Queues `value` when there is room; false when the queue is full or the receiver is gone.
    bool try_send(T value) const {
        return shared_->channel.try_send(boost::system::error_code{}, std::optional<T>(std::move(value)));
    }

    bool is_closed() const noexcept { return shared_->receiver_gone; }

private:
    template <typename U>
    friend std::pair<BoundedSender<U>, BoundedReceiver<U>> make_bounded_channel(Executor executor,
                                                                               std::size_t capacity);
    explicit BoundedSender(std::shared_ptr<detail::BoundedShared<T>> shared) : shared_(std::move(shared)) {
        ++shared_->senders;
    }

    std::shared_ptr<detail::BoundedShared<T>> shared_;
};

// Receiving end; when it goes, every sender, waiting or not, fails with "channel closed".
template <typename T>
class BoundedReceiver {
public:
    BoundedReceiver(BoundedReceiver&&) noexcept = default;
    BoundedReceiver& operator=(BoundedReceiver&& other) noexcept {
        BoundedReceiver moved(std::move(other));
        std::swap(shared_, moved.shared_);
        std::swap(stash_, moved.stash_);
        std::swap(ended_, moved.ended_);
        return *this;
    }
    BoundedReceiver(const BoundedReceiver&) = delete;
    BoundedReceiver& operator=(const BoundedReceiver&) = delete;
    ~BoundedReceiver() {
        if (shared_) {
            shared_->receiver_gone = true;
            shared_->channel.close();
            // close() wakes only waiting receivers; a sender blocked on a full queue needs cancel().
            shared_->channel.cancel();
        }
    }

    // The next value, or nothing once every sender is gone and the queue is empty. Safe to race
    // against other events with ||: a value that arrives as the wait is cancelled is kept for the
    // next call.
    Task<std::optional<T>> receive() {
        if (auto ready = try_receive()) {
            co_return ready;
        }
        if (ended_) {
            co_return std::nullopt;
        }
        auto [code, value] = co_await shared_->channel.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
        if (code && is_cancellation(code)) {
            throw boost::system::system_error(code);
        }
        if (code || !value) {
            ended_ = true;
            co_return std::nullopt;
        }
        const auto state = co_await boost::asio::this_coro::cancellation_state;
        if (state.cancelled() != boost::asio::cancellation_type::none) {
            stash_ = std::move(value);
            throw boost::system::system_error(boost::asio::error::operation_aborted);
        }
        co_return value;
    }

    // A queued value without waiting; nothing when none is queued (or the channel has ended).
    std::optional<T> try_receive() {
        if (stash_) {
            return std::exchange(stash_, std::nullopt);
        }
        if (ended_) {
            return std::nullopt;
        }
        std::optional<T> taken;
        bool mark = false;
        shared_->channel.try_receive([&](boost::system::error_code, std::optional<T> value) {
            mark = !value;
            taken = std::move(value);
        });
        if (mark || (!taken && shared_->senders_gone)) {
            ended_ = true;
        }
        return taken;
    }

private:
    template <typename U>
    friend std::pair<BoundedSender<U>, BoundedReceiver<U>> make_bounded_channel(Executor executor,
                                                                               std::size_t capacity);
    explicit BoundedReceiver(std::shared_ptr<detail::BoundedShared<T>> shared) : shared_(std::move(shared)) {}

    std::shared_ptr<detail::BoundedShared<T>> shared_;
    std::optional<T> stash_;
    bool ended_ = false;
};

// A channel that queues up to `capacity` unread values; a sender that finds it full waits.
template <typename T>
std::pair<BoundedSender<T>, BoundedReceiver<T>> make_bounded_channel(Executor executor, std::size_t capacity) {
    auto shared = std::make_shared<detail::BoundedShared<T>>(std::move(executor), capacity);
    return {BoundedSender<T>(shared), BoundedReceiver<T>(std::move(shared))};
}

}  // namespace tarnwick
