/*
 * Wraps each rtnetlink request in a coroutine that builds one NetlinkMessage in its own frame and
 * awaits NetlinkHandle::talk on it; since talk takes the message by reference, the frame keeps it
 * alive across each suspension. Handles and strings come by value, so each coroutine owns what it
 * uses after suspending, whatever its caller drops. Functions whose failures carry a message go
 * through talk_in_context; the rest await talk directly, and the dumps pass the caller's handler
 * on so each reply message reaches it.
 */
#include "networking/netlink_operations.hpp"

#include <fmt/format.h>
#include <utility>

#include "async/async_error.hpp"
#include "common/error.hpp"

namespace tarnwick::networking {

namespace asio = boost::asio;

namespace {

// The request under `context`.
asio::awaitable<void> talk_in_context(NetlinkHandle& handle, NetlinkMessage& message, std::string context,
                                      ReplyHandler on_message = {}) {
    // The context text is formatted before the request goes out, so it is built even when the
    // request succeeds.
    co_await with_context(std::move(context), handle.talk(message, std::move(on_message)));
}

asio::awaitable<void> set_addr(NetlinkHandle handle, std::uint32_t index, IpAddress address, std::uint8_t prefix_len,
                               const char* family_name) {
    NetlinkMessage message;
    build_add_address(message, index, address, prefix_len);
    // family_name only labels the error; the request's family comes from the address itself in
    // build_add_address.
    co_await talk_in_context(
        handle, message,
        fmt::format("cannot set {} {}/{} on link index={}", family_name, address.to_string(), prefix_len, index));
}

}  // namespace

asio::awaitable<std::optional<std::uint32_t>> get_link_index_optional(NetlinkHandle handle, std::string name) {
    NetlinkMessage message;
    build_get_link(message, name);
    std::optional<std::uint32_t> index;
    // The lambda holds index by reference, which stays valid because the co_await returns only
    // once talk is done with the handler.
    co_await talk_in_context(handle, message, fmt::format("cannot query link {}", name),
                             [&index](const nlmsghdr& reply) {
                                 // Only the first message naming a link is kept; link_index_of
                                 // yields none for anything but RTM_NEWLINK, so index stays empty
                                 // when no such message comes.
                                 if (!index) {
                                     index = link_index_of(reply);
                                 }
                             });
    co_return index;
}

asio::awaitable<std::uint32_t> get_link_index(NetlinkHandle handle, std::string name) {
    // name is copied into the call because the error text below still needs it.
    const auto index = co_await get_link_index_optional(handle, name);
    if (!index) {
        throw Error(fmt::format("link {} not found", name));
    }
    co_return *index;
}

asio::awaitable<void> set_link_up(NetlinkHandle handle, std::uint32_t index) {
    NetlinkMessage message;
    build_set_link_up(message, index);
    co_await talk_in_context(handle, message, fmt::format("cannot bring link index={} up", index));
}

asio::awaitable<void> set_ipv4_addr(NetlinkHandle handle, std::uint32_t index, IpAddress address,
                                    std::uint8_t prefix_len) {
    co_await set_addr(std::move(handle), index, address, prefix_len, "IPv4");
}

asio::awaitable<void> set_ipv6_addr(NetlinkHandle handle, std::uint32_t index, IpAddress address,
                                    std::uint8_t prefix_len) {
    co_await set_addr(std::move(handle), index, address, prefix_len, "IPv6");
}

asio::awaitable<void> create_veth_pair(NetlinkHandle handle, std::string name, std::string peer) {
    NetlinkMessage message;
    build_create_veth(message, name, peer);
    co_await handle.talk(message);
}

asio::awaitable<void> move_link_to_namespace(NetlinkHandle handle, std::uint32_t index, int netns_fd) {
    NetlinkMessage message;
    build_move_link(message, index, netns_fd);
    co_await handle.talk(message);
}

asio::awaitable<void> delete_link(NetlinkHandle handle, std::uint32_t index) {
    NetlinkMessage message;
    build_delete_link(message, index);
    co_await handle.talk(message);
}

asio::awaitable<void> add_default_route(NetlinkHandle handle, std::uint32_t oif, IpAddress gateway,
                                        std::optional<std::uint32_t> table) {
    NetlinkMessage message;
    build_add_default_route(message, oif, gateway, table);
    co_await handle.talk(message);
}

asio::awaitable<void> add_fwmark_rule(NetlinkHandle handle, IpAddress::Family family, std::uint32_t mark,
                                      std::uint32_t table, std::uint32_t priority) {
    NetlinkMessage message;
    build_add_fwmark_rule(message, family, mark, table, priority);
    co_await handle.talk(message);
}

asio::awaitable<void> dump_links(NetlinkHandle handle, ReplyHandler on_message) {
    NetlinkMessage message;
    build_dump_links(message);
    co_await handle.talk(message, std::move(on_message));
}

asio::awaitable<void> dump_rules(NetlinkHandle handle, IpAddress::Family family, ReplyHandler on_message) {
    NetlinkMessage message;
    build_dump_rules(message, family);
    co_await handle.talk(message, std::move(on_message));
}

asio::awaitable<void> dump_routes(NetlinkHandle handle, IpAddress::Family family, ReplyHandler on_message) {
    NetlinkMessage message;
    build_dump_routes(message, family);
    co_await handle.talk(message, std::move(on_message));
}

asio::awaitable<void> delete_rule(NetlinkHandle handle, std::vector<std::uint8_t> dumped) {
    NetlinkMessage message;
    // The vector converts to the span the builder takes, and its bytes are copied into the message
    // at once.
    build_delete_rule(message, dumped);
    co_await handle.talk(message);
}

asio::awaitable<void> delete_route(NetlinkHandle handle, std::vector<std::uint8_t> dumped) {
    NetlinkMessage message;
    build_delete_route(message, dumped);
    co_await handle.talk(message);
}

}  // namespace tarnwick::networking
