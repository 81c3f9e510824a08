#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <thread>
#include <type_traits>
#include <vector>

namespace tarnwick::bench {

// Calls per second of `threads` threads, each calling `call(index)` over `count` inputs in turn for
// about `seconds`. A call that returns false is a fault of the benchmark: it aborts.
template <typename Call>
double calls_per_second(int threads, double seconds, std::size_t count, Call call) {
    using Clock = std::chrono::steady_clock;
    std::atomic<bool> stop = false;
    std::atomic<long> total = 0;
    std::vector<std::jthread> workers;
    const auto start = Clock::now();
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            long done = 0;
            for (auto i = static_cast<std::size_t>(t) * 37; !stop.load(std::memory_order_relaxed); ++i) {
                if constexpr (std::is_same_v<std::invoke_result_t<Call&, std::size_t>, bool>) {
                    if (!call(i % count)) {
                        std::abort();
                    }
                } else {
                    call(i % count);
                }
                ++done;
            }
            total += done;
        });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    workers.clear();
    return static_cast<double>(total.load()) / std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace tarnwick::bench
