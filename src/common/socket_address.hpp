#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/socket.h>

#include "common/ip_address.hpp"

namespace tarnwick {

// An IP literal with a port: "192.0.2.1:53" or "[2001:db8::1]:53" ("[fe80::1%2]:53" with a numeric
// scope). Host names are not addresses here.
struct SocketAddress {
    IpAddress ip;
    std::uint16_t port = 0;
    std::uint32_t scope_id = 0;

    static std::optional<SocketAddress> parse(std::string_view text);
    // As parse, failing with "invalid socket address syntax". No trimming.
    static SocketAddress from_str(std::string_view text);
    static SocketAddress from_sockaddr(const sockaddr* address, socklen_t length);

    socklen_t to_sockaddr(sockaddr_storage& storage) const;
    std::string to_string() const;

    friend auto operator<=>(const SocketAddress&, const SocketAddress&) = default;
};

}  // namespace tarnwick
