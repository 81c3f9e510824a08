/*
 * Derives an app's names and veth addresses from its slot, purely by string formatting and octet
 * arithmetic, without touching the kernel.
 */
#include "networking/namespace_network_slot.hpp"

#include <array>
#include <fmt/format.h>

namespace tarnwick::networking {

namespace {

IpAddress veth_ipv4(std::uint16_t slot, std::uint8_t host) {
    // Only the slot's low byte is used. Slot 3 gives 10.200.3.x, and so does slot 259, since 259 &
    // 0xff is 3.
    return IpAddress::v4({10, 200, static_cast<std::uint8_t>(slot & 0xff), host});
}

IpAddress veth_ipv6(std::uint16_t slot, std::uint8_t host) {
    // The first four bytes are fd 00 00 c7, the slot goes big-endian into bytes 4 and 5, and the
    // host part into the last byte. Slot 300 gives bytes 0x01 0x2c, so fd00:c7:12c::1.
    std::array<std::uint8_t, 16> octets{0xfd, 0x00, 0x00, 0xc7};
    octets[4] = static_cast<std::uint8_t>(slot >> 8);
    octets[5] = static_cast<std::uint8_t>(slot & 0xff);
    octets[15] = host;
    return IpAddress::v6(octets);
}

}  // namespace

std::string namespace_name_for_slot(std::uint16_t slot) { return fmt::format("twns-{}", slot); }
std::string host_veth_for_slot(std::uint16_t slot) { return fmt::format("twh{}", slot); }
std::string namespace_veth_for_slot(std::uint16_t slot) { return fmt::format("twn{}", slot); }
std::string ipv4_set_for_slot(std::uint16_t slot) { return fmt::format("dst4_{}", slot); }
std::string ipv6_set_for_slot(std::uint16_t slot) { return fmt::format("dst6_{}", slot); }

IpAddress host_ipv4_for_slot(std::uint16_t slot) { return veth_ipv4(slot, 1); }
IpAddress namespace_ipv4_for_slot(std::uint16_t slot) { return veth_ipv4(slot, 2); }
IpAddress host_ipv6_for_slot(std::uint16_t slot) { return veth_ipv6(slot, 1); }
IpAddress namespace_ipv6_for_slot(std::uint16_t slot) { return veth_ipv6(slot, 2); }

}  // namespace tarnwick::networking
