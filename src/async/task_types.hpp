#pragma once

// The two names every asynchronous interface uses, without the runtime's heavy headers (io_context,
// thread pool, futures); only the files that run or block on tasks include async/runtime.hpp.

// g++ 12 with the sanitizers reports Asio's coroutine frame operator delete as mismatched with its
// operator new (a false positive: both are the frame's own); every coroutine file includes this.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace tarnwick {

using Executor = boost::asio::any_io_executor;
template <typename T = void>
using Task = boost::asio::awaitable<T, Executor>;

}  // namespace tarnwick
