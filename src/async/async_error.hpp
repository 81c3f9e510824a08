#pragma once

#include <boost/system/error_code.hpp>
#include <exception>

#include "common/error.hpp"

namespace tarnwick {

// An error code as an Error: operating-system codes as "<description> (os error N)", any other
// category with its own message.
Error error_from_code(const boost::system::error_code& code);

// Like to_error, but Asio's system_error becomes error_from_code of its code rather than its
// what() text (which carries a location and a category tag).
Error error_from_exception(const std::exception_ptr& failure);

// True for the codes an operation completes with when it was cancelled: Asio's operation_aborted
// and the channels' channel_cancelled.
bool is_cancellation(const boost::system::error_code& code) noexcept;
bool is_cancellation(const std::exception_ptr& failure) noexcept;

}  // namespace tarnwick
