#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>

#include "api/http_connection.hpp"

namespace tarnwick::api::detail {

namespace http = boost::beast::http;
using boost::asio::as_tuple;
using boost::asio::use_awaitable;

namespace {

constexpr std::size_t kReadSize = 64 * 1024;

}  // namespace

// Beast bounds the head by its header limit, but buffers a chunk's header line and the trailer
// whole however long they are, and throws from inside its own read operation, past every handler
// of ours, on a trailer field it cannot store. Here the parser is offered at most a head's worth
// of bytes at a time, so neither can outgrow that, and whatever it throws reaches the session.
Task<boost::system::error_code> read_some(tcp::socket& socket, boost::beast::flat_buffer& buffer,
                                          RequestParser& parser) {
    while (true) {
        if (buffer.size() != 0) {
            const auto held = buffer.size();
            const auto offered = std::min(held, kHeadLimit);
            boost::system::error_code code;
            const auto used = parser.put(boost::asio::buffer(buffer.data().data(), offered), code);
            buffer.consume(used);
            if (code != http::error::need_more) {
                co_return code;
            }
            if (used == 0 && offered == kHeadLimit) {
                co_return http::error::header_limit;
            }
            if (offered < held) {
                continue;
            }
        }
        const auto [code, read] = co_await socket.async_read_some(
            buffer.prepare(boost::beast::read_size(buffer, kReadSize)), as_tuple(use_awaitable));
        buffer.commit(read);
        if (code == boost::asio::error::eof && parser.got_some()) {
            // A message cut short; one that ends at the close would be complete now.
            boost::system::error_code end;
            parser.put_eof(end);
            co_return end;
        }
        if (code == boost::asio::error::eof) {
            co_return http::error::end_of_stream;
        }
        if (code) {
            co_return code;
        }
    }
}

}  // namespace tarnwick::api::detail
