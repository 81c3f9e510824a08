#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace tarnwick::detail {

// One counted share of a channel's sending side, for both channel kinds. Copies count as further
// senders; a moved-from share counts for nothing. `Shared` has a `mutex`, a `senders` count and
// `last_sender_gone()`, which runs under the mutex when the count drops to zero.
template <typename Shared>
class SenderShare {
public:
    explicit SenderShare(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) { add(); }
    SenderShare(const SenderShare& other) : shared_(other.shared_) { add(); }
    SenderShare(SenderShare&& other) noexcept = default;
    // Copy or move: the old share is dropped once the new one is counted.
    SenderShare& operator=(SenderShare other) noexcept {
        std::swap(shared_, other.shared_);
        return *this;
    }
    ~SenderShare() { drop(); }

    Shared& operator*() const noexcept { return *shared_; }
    Shared* operator->() const noexcept { return shared_.get(); }
    const std::shared_ptr<Shared>& pointer() const noexcept { return shared_; }

private:
    void add() {
        std::lock_guard lock(shared_->mutex);
        ++shared_->senders;
    }
    void drop() noexcept {
        if (!shared_) {
            return;  // moved from
        }
        std::lock_guard lock(shared_->mutex);
        if (--shared_->senders == 0) {
            shared_->last_sender_gone();
        }
    }

    std::shared_ptr<Shared> shared_;
};

}  // namespace tarnwick::detail
