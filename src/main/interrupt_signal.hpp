#pragma once

#include <boost/asio/posix/stream_descriptor.hpp>

#include "async/task_types.hpp"
#include "common/unique_fd.hpp"

namespace tarnwick::daemon {

// The daemon's SIGINT handler. Until one is made, SIGINT keeps its inherited effect (by default it
// ends the process at once); from then on until exit it only wakes wait(), so an interrupt during
// the shutdown changes nothing. At most one may exist at a time.
class InterruptSignal {
public:
    // Installs the handler. Throws the system's error when it cannot.
    explicit InterruptSignal(const Executor& executor);
    // SIGINT is ignored from here on: the process is about to end in order.
    ~InterruptSignal();
    InterruptSignal(const InterruptSignal&) = delete;
    InterruptSignal& operator=(const InterruptSignal&) = delete;

    // Completes when an interrupt has arrived since the handler was installed.
    Task<void> wait();

private:
    UniqueFd write_end_;
    boost::asio::posix::stream_descriptor read_end_;
};

}  // namespace tarnwick::daemon
