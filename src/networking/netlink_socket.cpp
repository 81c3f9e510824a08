/*
 * Opens netlink sockets and reads single datagrams from them. Binding with port 0 lets the kernel
 * choose the socket's port id, which getsockname then reads back. receive_netlink returns a view
 * into the caller's buffer, so the view stays valid only until that buffer is reused.
 */
#include "networking/netlink_socket.hpp"

#include <cerrno>
#include <linux/netlink.h>
#include <sys/socket.h>

#include "common/error.hpp"

namespace tarnwick::networking {

BoundNetlinkSocket open_netlink_socket(int protocol, int type_flags) {
    UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | type_flags, protocol));
    if (!fd) {
        throw os_error(errno);
    }
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        throw os_error(errno);
    }
    socklen_t len = sizeof local;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) {
        throw os_error(errno);
    }
    return {std::move(fd), local.nl_pid};
}

NetlinkReceive receive_netlink(int fd, std::span<std::uint8_t> buffer, int flags) {
    for (;;) {
        sockaddr_nl sender{};
        iovec part{buffer.data(), buffer.size()};
        msghdr header{};
        header.msg_name = &sender;
        header.msg_namelen = sizeof sender;
        header.msg_iov = &part;
        header.msg_iovlen = 1;
        const ssize_t got = ::recvmsg(fd, &header, flags);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return {.error = errno};
        }
        if ((header.msg_flags & MSG_TRUNC) != 0) {
            return {.error = EMSGSIZE};
        }
        // Port 0 is the kernel. A datagram from any other port, or one with a short address, gives
        // an empty result that the caller skips.
        if (header.msg_namelen < sizeof sender || sender.nl_pid != 0) {
            return {};
        }
        return {.datagram = buffer.first(static_cast<std::size_t>(got))};
    }
}

}  // namespace tarnwick::networking
