/*
 * Reads and writes pipe descriptors from coroutines by handing each one to an Asio
 * stream_descriptor on the caller's executor. read_pipe reads in 16 KiB chunks until end of file,
 * keeping or dropping the bytes by its flag. write_all_and_close writes everything in one
 * async_write, and the descriptor is closed when the stream goes out of scope.
 */
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>

#include "async/async_error.hpp"
#include "async/child_state.hpp"
#include "async/subprocess.hpp"

namespace tarnwick {
namespace {

// assign() comes before release(): if assign throws, the UniqueFd still owns the descriptor and
// closes it; once it succeeds, only the stream closes it.
boost::asio::posix::stream_descriptor adopt(const Executor& executor, UniqueFd fd) {
    boost::asio::posix::stream_descriptor stream(executor);
    stream.assign(fd.get());
    static_cast<void>(fd.release());
    return stream;
}

}  // namespace

namespace detail {

Task<std::string> read_pipe(UniqueFd fd, bool keep) {
    std::string data;
    if (!fd) {
        co_return data;
    }
    const Executor executor = co_await boost::asio::this_coro::executor;
    auto stream = adopt(executor, std::move(fd));
    std::array<char, 16384> buffer;
    for (;;) {
        auto [code, n] = co_await stream.async_read_some(boost::asio::buffer(buffer),
                                                         boost::asio::as_tuple(boost::asio::use_awaitable));
        // With keep false the bytes are read and dropped, which is how OutputMode::Discard drains
        // a pipe.
        if (keep) {
            data.append(buffer.data(), n);
        }
        if (code == boost::asio::error::eof) {
            co_return data;
        }
        if (code) {
            throw_error_code(code);
        }
    }
}

}  // namespace detail

Task<std::string> read_to_end(UniqueFd fd) { co_return co_await detail::read_pipe(std::move(fd), true); }

Task<void> write_all_and_close(UniqueFd fd, std::string_view data) {
    if (!fd) {
        throw os_error(EBADF);
    }
    const Executor executor = co_await boost::asio::this_coro::executor;
    auto stream = adopt(executor, std::move(fd));
    if (data.empty()) {
        co_return;
    }
    auto [code, written] = co_await boost::asio::async_write(stream, boost::asio::buffer(data),
                                                             boost::asio::as_tuple(boost::asio::use_awaitable));
    if (code) {
        throw_error_code(code);
    }
    if (written == 0) {
        throw Error("write accepted no bytes");
    }
}

}  // namespace tarnwick
