/*
 * Converts between the project's IpAddress and Boost.Asio addresses by copying octets, choosing v4
 * or v6 from the source's family.
 */
#include "dns/asio_endpoint.hpp"

#include <algorithm>

namespace tarnwick::dns {

boost::asio::ip::address to_asio_address(const IpAddress& address) {
    const auto octets = address.octets();
    if (address.is_v4()) {
        boost::asio::ip::address_v4::bytes_type bytes{};
        // Expects octets() to hold four bytes for v4 and sixteen for v6, the sizes of bytes_type.
        std::copy(octets.begin(), octets.end(), bytes.begin());
        return boost::asio::ip::address_v4(bytes);
    }
    boost::asio::ip::address_v6::bytes_type bytes{};
    std::copy(octets.begin(), octets.end(), bytes.begin());
    return boost::asio::ip::address_v6(bytes);
}

IpAddress from_asio_address(const boost::asio::ip::address& address) {
    if (address.is_v4()) {
        return IpAddress::v4(address.to_v4().to_bytes());
    }
    return IpAddress::v6(address.to_v6().to_bytes());
}

}  // namespace tarnwick::dns
