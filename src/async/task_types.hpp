#pragma once

// The two names every asynchronous interface uses, without the runtime's heavy headers (io_context,
// thread pool, futures); only the files that run or block on tasks include async/runtime.hpp.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace tarnwick {

using Executor = boost::asio::any_io_executor;
template <typename T = void>
using Task = boost::asio::awaitable<T, Executor>;

}  // namespace tarnwick
