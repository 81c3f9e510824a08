#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/ip_address.hpp"
#include "networking/netlink_connection.hpp"

namespace tarnwick::networking {

// The rtnetlink requests that namespace set-up and teardown make, one message each. Where a
// function names its failure, that text is the context over the kernel's error; the others fail with
// the kernel's error alone and their callers say what failed.

// The link's index, or none when the kernel's answer holds no link. The kernel answers a name that
// does not exist with an error. Fails with "cannot query link {}".
boost::asio::awaitable<std::optional<std::uint32_t>> get_link_index_optional(NetlinkHandle handle, std::string name);
// As get_link_index_optional; none fails with "link {} not found".
boost::asio::awaitable<std::uint32_t> get_link_index(NetlinkHandle handle, std::string name);
// Fails with "cannot bring link index={} up".
boost::asio::awaitable<void> set_link_up(NetlinkHandle handle, std::uint32_t index);
// Fail with "cannot set IPv4 {}/{} on link index={}" and "cannot set IPv6 {}/{} on link index={}".
boost::asio::awaitable<void> set_ipv4_addr(NetlinkHandle handle, std::uint32_t index, IpAddress address,
                                           std::uint8_t prefix_len);
boost::asio::awaitable<void> set_ipv6_addr(NetlinkHandle handle, std::uint32_t index, IpAddress address,
                                           std::uint8_t prefix_len);

boost::asio::awaitable<void> create_veth_pair(NetlinkHandle handle, std::string name, std::string peer);
boost::asio::awaitable<void> move_link_to_namespace(NetlinkHandle handle, std::uint32_t index, int netns_fd);
boost::asio::awaitable<void> delete_link(NetlinkHandle handle, std::uint32_t index);
// A default route through `oif` via `gateway`, in the main table or in `table`.
boost::asio::awaitable<void> add_default_route(NetlinkHandle handle, std::uint32_t oif, IpAddress gateway,
                                               std::optional<std::uint32_t> table);
boost::asio::awaitable<void> add_fwmark_rule(NetlinkHandle handle, IpAddress::Family family, std::uint32_t mark,
                                             std::uint32_t table, std::uint32_t priority);

// Every link, policy rule or route (of the family), each message as the kernel sent it. When the
// dump fails part-way, the messages read before are handed on and then the error is thrown.
boost::asio::awaitable<void> dump_links(NetlinkHandle handle, ReplyHandler on_message);
boost::asio::awaitable<void> dump_rules(NetlinkHandle handle, IpAddress::Family family, ReplyHandler on_message);
boost::asio::awaitable<void> dump_routes(NetlinkHandle handle, IpAddress::Family family, ReplyHandler on_message);
// Deletes a dumped rule or route by sending its message back unchanged.
boost::asio::awaitable<void> delete_rule(NetlinkHandle handle, std::vector<std::uint8_t> dumped);
boost::asio::awaitable<void> delete_route(NetlinkHandle handle, std::vector<std::uint8_t> dumped);

}  // namespace tarnwick::networking
