#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>

#include "networking/netlink_message.hpp"
#include "networking/netlink_reply.hpp"

namespace tarnwick::networking {

namespace detail {
class NetlinkConnection;
}

// A cheap, copyable handle on one rtnetlink (NETLINK_ROUTE) socket; the socket closes with the last
// copy. Requests on one socket take turns, so copies may be used from any task.
class NetlinkHandle {
public:
    // Opens and binds a socket in the calling thread's network namespace, where it stays. Fails
    // with the system's error.
    static NetlinkHandle open(const boost::asio::any_io_executor& executor);

    // Sends `request` under the next sequence number and hands each message of the answer to
    // `on_message` until the answer is finished (see read_reply_datagram). Fails with os_error
    // carrying the kernel's errno; messages handed on before a failure stay handed on.
    boost::asio::awaitable<void> talk(NetlinkMessage& request, ReplyHandler on_message = {});

    std::uint32_t port_id() const noexcept;

private:
    explicit NetlinkHandle(std::shared_ptr<detail::NetlinkConnection> connection);

    std::shared_ptr<detail::NetlinkConnection> connection_;
};

}  // namespace tarnwick::networking
