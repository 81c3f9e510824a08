#pragma once

#include "async/broadcast.hpp"

namespace tarnwick {

// The daemon's shutdown channel: a broadcast of an empty message with room for one unread message
// per receiver. Every outcome of a receive (the message, missed messages, every sender gone) means
// shut down, so no receiver looks at it.
struct ShutdownMessage {};
using ShutdownSender = BroadcastSender<ShutdownMessage>;
using ShutdownReceiver = BroadcastReceiver<ShutdownMessage>;

// The sending end; the receiving end made with it is dropped at once, so each receiver, subscribed
// right before its task starts, sees only what is sent after that.
inline ShutdownSender make_shutdown_channel(Executor executor) {
    return make_broadcast<ShutdownMessage>(std::move(executor), 1).first;
}

// Completes on any outcome of one receive.
inline Task<void> shutdown_requested(ShutdownReceiver& receiver) { co_await receiver.receive(); }

}  // namespace tarnwick
