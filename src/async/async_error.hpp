#pragma once

// The error policy of asynchronous code: a failure becomes an Error through to_error, with a
// context in front; a cancellation stays what it is, so a cancelled task ends as cancelled and
// never as an ordinary failure.

#include <boost/system/error_code.hpp>
#include <exception>
#include <string>
#include <type_traits>
#include <utility>

#include "async/task_types.hpp"
#include "common/error.hpp"
#include "common/error_code.hpp"

namespace tarnwick {

// True for the codes an operation completes with when it was cancelled: Asio's operation_aborted
// and the channels' channel_cancelled.
bool is_cancellation(const boost::system::error_code& code) noexcept;
bool is_cancellation(const std::exception_ptr& failure) noexcept;

// Throws `code`: a cancellation as Asio's system_error, so it stays recognisable as one, any other
// code as error_from_code of it.
[[noreturn]] void throw_error_code(const boost::system::error_code& code);

// Rethrows `failure`: a cancellation untouched, anything else as to_error of it under `message`.
[[noreturn]] void rethrow_with_context(const std::exception_ptr& failure, std::string message);

// Awaits `operation`; whatever it throws comes out wrapped in `message`, except a cancellation,
// which passes through untouched.
template <typename T>
Task<T> with_context(std::string message, Task<T> operation) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(operation);
        } else {
            co_return co_await std::move(operation);
        }
    } catch (...) {
        rethrow_with_context(std::current_exception(), std::move(message));
    }
}

}  // namespace tarnwick
