#include "dns/resp_client.hpp"

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <string_view>

#include "async/async_error.hpp"
#include "async/time_limit.hpp"
#include "common/error.hpp"
#include "dns/asio_endpoint.hpp"
#include "dns/message.hpp"
#include "dns/resp_protocol.hpp"

namespace tarnwick::dns {
namespace {

using boost::asio::ip::tcp;

Task<RespConnection> connect(const SocketAddress& address) {
    tcp::socket socket(co_await boost::asio::this_coro::executor);
    co_await with_context(fmt::format("cannot connect redis cache at {}", address.to_string()),
                          socket.async_connect(to_endpoint<tcp>(address), boost::asio::use_awaitable));
    // A request goes out in several small writes; without this the later ones could wait for the
    // server's delayed acknowledgement of the first.
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    co_return RespConnection(std::move(socket));
}

std::string_view as_text(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

template <typename T>
Task<T> bounded(const SocketAddress& address, std::chrono::milliseconds limit, Task<T> operation) {
    auto result = co_await within(limit, std::move(operation));
    if (!result) {
        throw Error(fmt::format("redis operation at {} timed out after {} ms", address.to_string(), limit.count()));
    }
    co_return std::move(*result);
}

Task<void> bounded(const SocketAddress& address, std::chrono::milliseconds limit, Task<void> operation) {
    // Not inside the if: g++ 12 destroys the moved-in task too early when co_await is the condition.
    const bool in_time = co_await within(limit, std::move(operation));
    if (!in_time) {
        throw Error(fmt::format("redis operation at {} timed out after {} ms", address.to_string(), limit.count()));
    }
}

Task<std::optional<RedisEntry>> get_once(SocketAddress address, std::string key) {
    auto connection = co_await connect(address);
    // The life first: a key replaced between the two commands then gives a value younger than the
    // life read, so the age taken from them is never too small.
    const std::string_view life_command[] = {"PTTL", key};
    const std::string_view get_command[] = {"GET", key};
    co_await write_resp_array(connection, life_command);
    co_await write_resp_array(connection, get_command);
    const auto remaining = co_await read_resp_remaining_life(connection);
    // A cached value is a DNS message; anything longer is refused before it is read.
    auto value = co_await read_resp_bulk(connection, kMaxMessageSize);
    if (!value || !remaining || *remaining == 0) {
        co_return std::nullopt;
    }
    // Beyond any lifetime the cache writes; held here so that it fits the duration.
    constexpr std::uint64_t kLongest = std::uint64_t{1} << 50;
    co_return RedisEntry{std::move(*value),
                         std::chrono::milliseconds(static_cast<std::int64_t>(std::min(*remaining, kLongest)))};
}

Task<void> setex_once(SocketAddress address, std::string key, std::uint64_t seconds, std::vector<std::uint8_t> value) {
    auto connection = co_await connect(address);
    const std::string lifetime = std::to_string(seconds);
    const std::string_view arguments[] = {"SETEX", key, lifetime, as_text(value)};
    co_await write_resp_array(connection, arguments);
    co_await read_resp_simple_ok(connection);
}

Task<std::uint64_t> delete_once(SocketAddress address, std::string pattern) {
    auto connection = co_await connect(address);
    const std::string_view keys_command[] = {"KEYS", pattern};
    co_await write_resp_array(connection, keys_command);
    const auto keys = co_await read_resp_array_bulk_strings(connection);
    if (keys.empty()) {
        co_return 0;
    }
    std::vector<std::string_view> del_command;
    del_command.reserve(keys.size() + 1);
    del_command.push_back("DEL");
    for (const auto& key : keys) {
        del_command.push_back(as_text(key));
    }
    co_await write_resp_array(connection, del_command);
    co_return co_await read_resp_integer(connection);
}

}  // namespace

Task<std::optional<RedisEntry>> redis_get(SocketAddress address, std::string key, std::chrono::milliseconds limit) {
    co_return co_await bounded(address, limit, get_once(address, std::move(key)));
}

Task<void> redis_setex(SocketAddress address, std::string key, std::uint64_t seconds, std::vector<std::uint8_t> value,
                       std::chrono::milliseconds limit) {
    co_await bounded(address, limit, setex_once(address, std::move(key), seconds, std::move(value)));
}

Task<std::uint64_t> redis_delete_by_pattern(SocketAddress address, std::string pattern,
                                            std::chrono::milliseconds limit) {
    co_return co_await bounded(address, limit, delete_once(address, std::move(pattern)));
}

}  // namespace tarnwick::dns
