/*
 * Speaks the Redis RESP wire format over one TCP connection. RespConnection keeps a read buffer
 * that read_line and read_exact share, so bytes arriving past one reply line stay there for the
 * next read, and fill refills it only once it is drained. The free functions encode a command as
 * an array of bulk strings and decode each reply kind. A "-" error reply becomes a thrown Error
 * carrying the server's text, and any other unexpected first byte gets its own error.
 */
#include "dns/resp_protocol.hpp"

#include <algorithm>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>
#include <limits>

#include "async/async_error.hpp"
#include "common/error.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"

namespace tarnwick::dns {
namespace {

// A maximal line is 4095 bytes plus CR LF, 4097 in all, so it can span two fills; read_line
// handles this by building the line across them.
constexpr std::size_t kReadChunk = 4096;

// Unsigned decimal within 64 bits, an optional leading "+".
std::uint64_t parse_number(std::string_view digits, std::string_view context_format) {
    std::uint64_t value = 0;
    // A failing parse throws with two lines: `context_format` filled with the raw digits, then the
    // parser's description of the failure.
    if (const auto failure = text::parse_decimal(digits, std::numeric_limits<std::uint64_t>::max(), value)) {
        throw Error(std::vector<std::string>{fmt::format(fmt::runtime(context_format), digits),
                                             std::string(text::describe(*failure))});
    }
    return value;
}

[[noreturn]] void throw_error_reply(std::string_view line) {
    // Drops the leading "-", so "-ERR wrong type" becomes "redis error: ERR wrong type".
    throw Error(fmt::format("redis error: {}", line.substr(1)));
}

// The text after ":" of an integer reply; an error reply is thrown.
std::string_view integer_of(const std::string& line) {
    if (line.starts_with('-')) {
        throw_error_reply(line);
    }
    if (!line.starts_with(':')) {
        throw Error(fmt::format("unexpected redis integer response: {}", line));
    }
    // The view points into `line`, so callers keep that string alive while they parse the number.
    return std::string_view(line).substr(1);
}

}  // namespace

RespConnection::RespConnection(boost::asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

Task<void> RespConnection::write_piece(std::span<const char> bytes, const char* context) {
    co_await with_context(context, boost::asio::async_write(socket_, boost::asio::buffer(bytes.data(), bytes.size()),
                                                            boost::asio::use_awaitable));
}

Task<void> RespConnection::fill() {
    // Only read_line calls this, and only once begin_ has reached end_, so no unread byte is lost.
    // The indices are reset before the await so that a thrown read leaves the buffer empty rather
    // than stale.
    buffer_.resize(kReadChunk);
    begin_ = 0;
    end_ = 0;
    // end_ becomes the byte count actually received, which may be far less than the chunk; the
    // awaitable throws at end of stream.
    end_ = co_await socket_.async_read_some(boost::asio::buffer(buffer_), boost::asio::use_awaitable);
}

Task<std::string> RespConnection::read_line() {
    std::string line;
    for (;;) {
        // Bytes after the CR LF stay buffered for the next read_line or read_exact.
        while (begin_ < end_) {
            line.push_back(buffer_[begin_++]);
            if (line.size() >= 2 && line.ends_with("\r\n")) {
                line.resize(line.size() - 2);
                if (const auto bad = utf8::find_invalid(line)) {
                    throw Error(std::vector<std::string>{"redis response line is not utf-8",
                                                         fmt::format("invalid utf-8 sequence from index {}", *bad)});
                }
                co_return line;
            }
            // The line still holds its CR while the LF is awaited. So 4095 content bytes plus CR
            // (4096) pass, while a 4096th content byte makes 4097 and throws.
            if (line.size() > kMaxRespLineLength + 1) {
                throw Error("redis response line is too long");
            }
        }
        co_await with_context("cannot read redis response line", fill());
    }
}

Task<std::vector<std::uint8_t>> RespConnection::read_exact(std::size_t count, const char* context) {
    std::vector<std::uint8_t> bytes(count);
    // Bytes that read_line left buffered come first. For example, a count of 10 with 4 buffered
    // copies those 4 and reads the other 6 straight from the socket, leaving the buffer drained.
    const std::size_t buffered = std::min(count, end_ - begin_);
    std::copy_n(buffer_.begin() + static_cast<std::ptrdiff_t>(begin_), buffered, bytes.begin());
    begin_ += buffered;
    if (buffered < count) {
        co_await with_context(
            context, boost::asio::async_read(socket_, boost::asio::buffer(bytes.data() + buffered, count - buffered),
                                             boost::asio::use_awaitable));
    }
    co_return bytes;
}

Task<void> write_resp_array(RespConnection& connection, std::span<const std::string_view> arguments) {
    // For {"GET", "k"} the pieces are "*2\r\n", "$3\r\n", "GET", "\r\n", "$1\r\n", "k", "\r\n";
    // lengths are byte counts, so binary values pass unchanged.
    const std::string header = fmt::format("*{}\r\n", arguments.size());
    co_await connection.write_piece(header, "cannot write redis array header");
    for (const auto argument : arguments) {
        const std::string bulk_header = fmt::format("${}\r\n", argument.size());
        co_await connection.write_piece(bulk_header, "cannot write redis bulk header");
        co_await connection.write_piece(argument, "cannot write redis bulk body");
        co_await connection.write_piece(std::string_view("\r\n"), "cannot write redis bulk terminator");
    }
}

Task<void> read_resp_simple_ok(RespConnection& connection) {
    const std::string line = co_await connection.read_line();
    if (line == "+OK") {
        co_return;
    }
    if (line.starts_with('-')) {
        throw_error_reply(line);
    }
    throw Error(fmt::format("unexpected redis response: {}", line));
}

Task<std::optional<std::vector<std::uint8_t>>> read_resp_bulk(RespConnection& connection, std::size_t limit) {
    const std::string line = co_await connection.read_line();
    if (line == "$-1") {
        co_return std::nullopt;
    }
    if (line.starts_with('-')) {
        throw_error_reply(line);
    }
    if (!line.starts_with('$')) {
        throw Error(fmt::format("unexpected redis bulk response: {}", line));
    }
    const std::string_view rest = std::string_view(line).substr(1);
    const std::uint64_t length = parse_number(rest, "invalid redis bulk length: {}");
    // The announced length is checked before read_exact allocates anything for it.
    if (length > limit) {
        throw Error(std::vector<std::string>{fmt::format("invalid redis bulk length: {}", rest),
                                             fmt::format("larger than the limit of {} bytes", limit)});
    }
    // Two bytes more take the trailing CR LF off the connection; the resize then drops them from
    // the payload.
    auto payload =
        co_await connection.read_exact(static_cast<std::size_t>(length) + 2, "cannot read redis bulk payload");
    payload.resize(static_cast<std::size_t>(length));
    co_return payload;
}

Task<std::uint64_t> read_resp_integer(RespConnection& connection) {
    const std::string line = co_await connection.read_line();
    co_return parse_number(integer_of(line), "invalid redis integer response: {}");
}

Task<std::optional<std::uint64_t>> read_resp_remaining_life(RespConnection& connection) {
    const std::string line = co_await connection.read_line();
    const std::string_view number = integer_of(line);
    // Compared as text before parsing, because parse_number accepts no minus sign.
    if (number == "-1" || number == "-2") {
        co_return std::nullopt;
    }
    co_return parse_number(number, "invalid redis integer response: {}");
}

Task<std::vector<std::vector<std::uint8_t>>> read_resp_array_bulk_strings(RespConnection& connection) {
    const std::string line = co_await connection.read_line();
    if (line.starts_with('-')) {
        throw_error_reply(line);
    }
    if (!line.starts_with('*')) {
        throw Error(fmt::format("unexpected redis array response: {}", line));
    }
    // The count is the server's word only: items are read one by one, nothing is reserved for it.
    const std::uint64_t count = parse_number(std::string_view(line).substr(1), "invalid redis array length: {}");
    std::vector<std::vector<std::uint8_t>> items;
    // Nil items are skipped, so the result can be shorter than the count; a count of 0 gives an
    // empty vector.
    for (std::uint64_t i = 0; i < count; ++i) {
        if (auto item = co_await read_resp_bulk(connection)) {
            items.push_back(std::move(*item));
        }
    }
    co_return items;
}

}  // namespace tarnwick::dns
