/*
 * Declares the address conversions and builds endpoints of any Asio protocol, such as UDP or TCP,
 * from a SocketAddress and back, carrying the IPv6 scope id both ways.
 */
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/basic_endpoint.hpp>

#include "common/socket_address.hpp"

namespace tarnwick::dns {

boost::asio::ip::address to_asio_address(const IpAddress& address);
IpAddress from_asio_address(const boost::asio::ip::address& address);

template <typename Protocol>
boost::asio::ip::basic_endpoint<Protocol> to_endpoint(const SocketAddress& address) {
    auto ip = to_asio_address(address.ip);
    // A zero scope id is left unset, and no scope id is applied to IPv4.
    if (ip.is_v6() && address.scope_id != 0) {
        auto v6 = ip.to_v6();
        v6.scope_id(address.scope_id);
        ip = v6;
    }
    return {ip, address.port};
}

template <typename Protocol>
SocketAddress from_endpoint(const boost::asio::ip::basic_endpoint<Protocol>& endpoint) {
    SocketAddress result;
    result.ip = from_asio_address(endpoint.address());
    result.port = endpoint.port();
    if (endpoint.address().is_v6()) {
        // Narrowed to 32 bits, as SocketAddress stores it.
        result.scope_id = static_cast<std::uint32_t>(endpoint.address().to_v6().scope_id());
    }
    return result;
}

}  // namespace tarnwick::dns
