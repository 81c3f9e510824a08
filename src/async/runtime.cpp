#include "async/runtime.hpp"

#include <algorithm>
#include <latch>
#include <unistd.h>

namespace tarnwick {

unsigned Runtime::default_worker_count() noexcept { return std::max(1u, std::thread::hardware_concurrency()); }

Runtime::Runtime(unsigned worker_count)
    : context_(static_cast<int>(std::max(1u, worker_count))),
      work_(context_.get_executor()),
      blocking_(std::max(2u, worker_count)) {
    worker_count = std::max(1u, worker_count);
    worker_tids_.resize(worker_count);
    std::latch started(worker_count);
    workers_.reserve(worker_count);
    for (unsigned i = 0; i < worker_count; ++i) {
        workers_.emplace_back([this, i, &started] {
            worker_tids_[i] = ::gettid();
            started.count_down();
            context_.run();
        });
    }
    started.wait();
}

Runtime::~Runtime() {
    work_.reset();
    context_.stop();
    for (auto& worker : workers_) {
        worker.join();
    }
    blocking_.stop();
    blocking_.join();
}

}  // namespace tarnwick
