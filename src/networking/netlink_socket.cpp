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

}  // namespace tarnwick::networking
