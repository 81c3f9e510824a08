#pragma once

#include <chrono>
#include <thread>

namespace tarnwick::testing {

// Polls `condition` until it holds: for states nothing tells a test about (a thread's system call,
// a process gone). False when that takes longer than any passing run needs.
template <typename Condition>
bool eventually(Condition condition) {
    using namespace std::chrono_literals;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

}  // namespace tarnwick::testing
