/*
 * Tells cancellations apart from failures and rethrows each its own way: a cancellation stays a
 * boost system_error, and anything else becomes an Error.
 */
#include "async/async_error.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/system/system_error.hpp>

namespace tarnwick {

bool is_cancellation(const boost::system::error_code& code) noexcept {
    return code == boost::asio::error::operation_aborted || code == boost::asio::experimental::error::channel_cancelled;
}

bool is_cancellation(const std::exception_ptr& failure) noexcept {
    if (!failure) {
        return false;
    }
    try {
        // An exception_ptr can only be inspected by rethrowing it. Only a system_error carries a
        // cancellation code, so every other type counts as a failure.
        std::rethrow_exception(failure);
    } catch (const boost::system::system_error& error) {
        return is_cancellation(error.code());
    } catch (...) {
        return false;
    }
}

void throw_error_code(const boost::system::error_code& code) {
    if (is_cancellation(code)) {
        throw boost::system::system_error(code);
    }
    throw error_from_code(code);
}

void rethrow_with_context(const std::exception_ptr& failure, std::string message) {
    if (is_cancellation(failure)) {
        std::rethrow_exception(failure);
    }
    throw to_error(failure).context(std::move(message));
}

}  // namespace tarnwick
