#include "main/interrupt_signal.hpp"

#include <atomic>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

#include "common/error.hpp"

namespace tarnwick::daemon {
namespace {

// A signal handler can reach nothing but globals. The handler counts itself in `handlers_running`
// before it reads the descriptor, so the destructor can wait until no handler still holds it.
std::atomic<int> interrupt_write_fd{-1};
std::atomic<int> handlers_running{0};

extern "C" void on_interrupt(int) {
    const int saved_errno = errno;
    handlers_running.fetch_add(1);
    const int fd = interrupt_write_fd.load();
    if (fd >= 0) {
        const char byte = 0;
        // A full pipe already holds a wake-up; losing this byte loses nothing.
        [[maybe_unused]] const auto written = ::write(fd, &byte, 1);
    }
    handlers_running.fetch_sub(1);
    errno = saved_errno;
}

void set_interrupt_action(void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (::sigaction(SIGINT, &action, nullptr) != 0) {
        throw os_error(errno);
    }
}

int make_pipe(UniqueFd& write_end) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        throw os_error(errno);
    }
    write_end.reset(fds[1]);
    return fds[0];
}

}  // namespace

InterruptSignal::InterruptSignal(const Executor& executor) : read_end_(executor, make_pipe(write_end_)) {
    interrupt_write_fd.store(write_end_.get());
    try {
        set_interrupt_action(on_interrupt);
    } catch (...) {
        interrupt_write_fd.store(-1);
        throw;
    }
}

InterruptSignal::~InterruptSignal() {
    try {
        set_interrupt_action(SIG_IGN);
    } catch (...) {
        // The handler stays; with the descriptor withdrawn below it does nothing.
    }
    interrupt_write_fd.store(-1);
    while (handlers_running.load() != 0) {
        std::this_thread::yield();
    }
}

Task<void> InterruptSignal::wait() {
    co_await read_end_.async_wait(boost::asio::posix::stream_descriptor::wait_read, boost::asio::use_awaitable);
}

}  // namespace tarnwick::daemon
