#pragma once

#include "async/shutdown_channel.hpp"
#include "async/task_types.hpp"
#include "main/interrupt_signal.hpp"

namespace tarnwick::daemon {

enum class ShutdownTrigger { Interrupt, RestartRequest };

// The main wait: the first of an interrupt ("shutdown signal received") and any outcome of a receive
// on `receiver` ("service restart requested"). The interrupt handler is installed by the caller as
// the wait begins and kept until exit.
Task<ShutdownTrigger> wait_for_shutdown_trigger(InterruptSignal& interrupt, ShutdownReceiver& receiver);

}  // namespace tarnwick::daemon
