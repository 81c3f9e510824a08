#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace tarnwick {

// An immutable value that many threads read at once without a lock: a reader writes only a counter
// of its own stripe, never a line that every reader shares (a mutex, or the reference count of a
// std::atomic<std::shared_ptr>, which libstdc++ also guards with a spin bit). Writers publish new
// values one at a time, serialised by the caller. A replaced value is freed once every stripe has
// been seen without readers after it was replaced; until then it waits with the others replaced.
//
//     ReadMostly<Table> table;
//     table.publish(std::make_unique<const Table>(...));   // under the writers' own lock
//     const bool hit = table.read([&](const Table* now) { return now && now->contains(key); });
template <typename T>
class ReadMostly {
public:
    ReadMostly() = default;
    ReadMostly(const ReadMostly&) = delete;
    ReadMostly& operator=(const ReadMostly&) = delete;

    // fn(the value of the moment, or null); the value lives at least until fn returns.
    template <typename Fn>
    decltype(auto) read(Fn&& fn) const {
        auto& readers = stripes_[stripe_of_this_thread()].readers;
        // Counted before the pointer is read: a writer that replaced it afterwards sees the count.
        readers.fetch_add(1, std::memory_order_seq_cst);
        const Release release{readers};
        return std::forward<Fn>(fn)(current_.load(std::memory_order_seq_cst));
    }

    // Writers only, one at a time; null publishes "no value".
    void publish(std::unique_ptr<const T> value) {
        current_.store(value.get(), std::memory_order_seq_cst);
        if (owned_) {
            retired_.push_back(std::move(owned_));
        }
        owned_ = std::move(value);
        reclaim();
    }

    std::size_t retired() const noexcept { return retired_.size(); }

private:
    struct alignas(64) Stripe {
        mutable std::atomic<std::uint32_t> readers{0};
    };
    struct Release {
        std::atomic<std::uint32_t>& readers;
        ~Release() { readers.fetch_sub(1, std::memory_order_release); }
    };
    static constexpr unsigned kStripeBits = 5;

    static std::size_t stripe_of_this_thread() {
        // Thread ids are addresses far apart: their low bits are alike, so the high bits of a
        // multiplicative hash choose the stripe.
        const std::uint64_t id = std::hash<std::thread::id>{}(std::this_thread::get_id());
        return static_cast<std::size_t>((id * 0x9E3779B97F4A7C15ull) >> (64 - kStripeBits));
    }

    // Each stripe once without readers after the last store: nobody holds a replaced value.
    void reclaim() {
        for (const auto& stripe : stripes_) {
            if (stripe.readers.load(std::memory_order_seq_cst) != 0) {
                return;
            }
        }
        retired_.clear();
    }

    std::array<Stripe, std::size_t{1} << kStripeBits> stripes_;
    std::atomic<const T*> current_{nullptr};
    std::unique_ptr<const T> owned_;
    std::vector<std::unique_ptr<const T>> retired_;
};

}  // namespace tarnwick
