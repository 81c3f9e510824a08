#pragma once

#include <atomic>
#include <boost/asio/execution_context.hpp>

namespace tarnwick {

// Marks an execution context that is shutting down. A dropped child is reaped by a background
// task on its context, which must not be started once the context's shutdown has begun.
class ChildReaper : public boost::asio::execution_context::service {
public:
    using key_type = ChildReaper;
    static inline boost::asio::execution_context::id id;

    explicit ChildReaper(boost::asio::execution_context& context) : service(context) {}

    // Registers the service; runs before the context's queued work is destroyed, because the
    // newest service is shut down first.
    static void attach(boost::asio::execution_context& context) { boost::asio::use_service<ChildReaper>(context); }
    static bool stopping(boost::asio::execution_context& context) {
        return !boost::asio::has_service<ChildReaper>(context) ||
               boost::asio::use_service<ChildReaper>(context).stopping_;
    }

private:
    void shutdown() override { stopping_ = true; }

    std::atomic<bool> stopping_{false};
};

}  // namespace tarnwick
