#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "async/task_types.hpp"

namespace tarnwick::dns {

// Bulk replies announcing more than their reader's limit are refused before anything is read or
// allocated for them; this is the limit of all but GET, whose values are DNS messages.
inline constexpr std::size_t kMaxRespBulkLength = 1024 * 1024;
// Content bytes of one reply line; the CR LF comes on top.
inline constexpr std::size_t kMaxRespLineLength = 4095;

// One open connection to a Redis server, carrying one operation. Replies are read through a buffer;
// the line rules are those of a reader taking one byte at a time.
class RespConnection {
public:
    explicit RespConnection(boost::asio::ip::tcp::socket socket);

    // Writes all of `bytes` at once; a failure is thrown with `context` over the I/O error.
    Task<void> write_piece(std::span<const char> bytes, const char* context);
    // Up to the first CR LF, without it; valid UTF-8 of at most 4095 bytes.
    Task<std::string> read_line();
    // Exactly `count` bytes; a failure or an early end is thrown with `context`.
    Task<std::vector<std::uint8_t>> read_exact(std::size_t count, const char* context);

    boost::asio::ip::tcp::socket& socket() noexcept { return socket_; }

private:
    // Reads more into the buffer, which must be empty; throws the I/O error.
    Task<void> fill();

    boost::asio::ip::tcp::socket socket_;
    std::vector<char> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

// "*<n>\r\n", then per argument "$<len>\r\n", its bytes and "\r\n", each piece one write.
Task<void> write_resp_array(RespConnection& connection, std::span<const std::string_view> arguments);

// Exactly "+OK".
Task<void> read_resp_simple_ok(RespConnection& connection);
// Nothing for "$-1", else the payload, of at most `limit` bytes.
Task<std::optional<std::vector<std::uint8_t>>> read_resp_bulk(RespConnection& connection,
                                                              std::size_t limit = kMaxRespBulkLength);
Task<std::uint64_t> read_resp_integer(RespConnection& connection);
// A PTTL reply: the milliseconds left, or nothing for ":-2" (no such key) and ":-1" (no expiry).
// Other negative numbers are refused as any integer reply would refuse them.
Task<std::optional<std::uint64_t>> read_resp_remaining_life(RespConnection& connection);
// The non-nil items of an array of bulk replies, in order; items are read one by one.
Task<std::vector<std::vector<std::uint8_t>>> read_resp_array_bulk_strings(RespConnection& connection);

}  // namespace tarnwick::dns
