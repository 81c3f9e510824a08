/*
 * Starts and stops the two thread pools of Runtime: worker threads that run context_ and blocking
 * threads that run blocking_, each kept running by a work guard until the destructor. Every thread
 * runs its io_context through run_on, which outlives escaped exceptions.
 */
#include "async/runtime.hpp"

#include <algorithm>
#include <latch>
#include <unistd.h>

#include "common/error.hpp"
#include "common/log.hpp"

namespace tarnwick {

namespace {

// A handler that throws leaves run() with it; the io_context itself is unharmed, so the thread
// logs what escaped and goes on running the others. Only a stop ends the loop.
void run_on(boost::asio::io_context& context) noexcept {
    while (true) {
        try {
            context.run();
            return;
        } catch (...) {
            TW_ERROR(log::target::core, "runtime thread caught an escaped exception: {}",
                     to_error(std::current_exception()).inline_text());
        }
    }
}

}  // namespace

unsigned Runtime::default_worker_count() noexcept { return std::max(1u, std::thread::hardware_concurrency()); }

Runtime::Runtime(unsigned worker_count)
    : context_(static_cast<int>(std::max(1u, worker_count))),
      work_(context_.get_executor()),
      blocking_(static_cast<int>(std::max(2u, worker_count))),
      blocking_work_(blocking_.get_executor()) {
    // A count of 0 becomes one worker and two blocking threads; the initializer list clamps the
    // io_context concurrency hints the same way.
    worker_count = std::max(1u, worker_count);
    worker_tids_.resize(worker_count);
    // worker_tids_ is sized first so each thread writes its own slot without reallocation, and the
    // latch makes the constructor return only once every slot is filled.
    std::latch started(worker_count);
    workers_.reserve(worker_count);
    for (unsigned i = 0; i < worker_count; ++i) {
        workers_.emplace_back([this, i, &started] {
            worker_tids_[i] = ::gettid();
            started.count_down();
            run_on(context_);
        });
    }
    const unsigned blocking_count = std::max(2u, worker_count);
    blocking_threads_.reserve(blocking_count);
    for (unsigned i = 0; i < blocking_count; ++i) {
        blocking_threads_.emplace_back([this] { run_on(blocking_); });
    }
    started.wait();
}

Runtime::~Runtime() {
    work_.reset();
    context_.stop();
    for (auto& worker : workers_) {
        worker.join();
    }
    blocking_work_.reset();
    blocking_.stop();
    for (auto& thread : blocking_threads_) {
        thread.join();
    }
}

}  // namespace tarnwick
