#pragma once

#include <boost/asio/ip/address.hpp>

#include "common/socket_address.hpp"

namespace tarnwick::dns {

// The address part of an upstream, IPv6 with its scope, for building an Asio endpoint.
inline boost::asio::ip::address asio_address_of(const SocketAddress& address) {
    const auto octets = address.ip.octets();
    if (address.ip.is_v4()) {
        boost::asio::ip::address_v4::bytes_type bytes;
        std::copy(octets.begin(), octets.end(), bytes.begin());
        return boost::asio::ip::address_v4(bytes);
    }
    boost::asio::ip::address_v6::bytes_type bytes;
    std::copy(octets.begin(), octets.end(), bytes.begin());
    return boost::asio::ip::address_v6(bytes, address.scope_id);
}

}  // namespace tarnwick::dns
