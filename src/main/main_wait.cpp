/*
 * Waits for the first of an interrupt or any outcome on the shutdown receiver, logs which one came
 * first, and returns it as the trigger the caller acts on.
 */
#include "main/main_wait.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/log.hpp"

namespace tarnwick::daemon {

Task<ShutdownTrigger> wait_for_shutdown_trigger(InterruptSignal& interrupt, ShutdownReceiver& receiver) {
    using namespace boost::asio::experimental::awaitable_operators;
    const auto first = co_await (interrupt.wait() || shutdown_requested(receiver));
    // The `||` operator yields a variant whose index names the side that finished first, and it
    // cancels the other side.
    if (first.index() == 0) {
        TW_INFO(log::target::core, "shutdown signal received");
        co_return ShutdownTrigger::Interrupt;
    }
    TW_INFO(log::target::core, "service restart requested");
    co_return ShutdownTrigger::RestartRequest;
}

}  // namespace tarnwick::daemon
