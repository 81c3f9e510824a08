/*
 * Parses host:port text into an IP, a port and an IPv6 scope, converts to and from the kernel's
 * sockaddr structures, and prints the same text form back. IPv4 addresses are written bare and
 * IPv6 ones in brackets, so parse and to_string use matching shapes; reading the address itself is
 * left to IpAddress::parse.
 */
#include "common/socket_address.hpp"

#include <arpa/inet.h>
#include <cstring>
#include <fmt/format.h>
#include <netinet/in.h>

#include "common/error.hpp"
#include "common/text.hpp"

namespace tarnwick {
namespace {

// Digits only (leading zeros allowed), no sign, within the limit.
std::optional<std::uint64_t> parse_plain_number(std::string_view s, std::uint64_t max) {
    // A leading '+' is refused here before the digits are handed to text::parse_decimal with the
    // limit.
    if (s.empty() || s.front() == '+') {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    if (text::parse_decimal(s, max, value)) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
    // The last colon splits off the port, so colons inside a bracketed IPv6 host stay with the
    // host.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    const auto port = parse_plain_number(text.substr(colon + 1), 0xFFFF);
    if (!port) {
        return std::nullopt;
    }
    std::string_view host = text.substr(0, colon);
    SocketAddress result;
    result.port = static_cast<std::uint16_t>(*port);
    // Example: [fe80::1%2]:53 gives port 53, scope 2 and host fe80::1. A scope is taken only
    // inside brackets.
    if (!host.empty() && host.front() == '[') {
        if (host.size() < 2 || host.back() != ']') {
            return std::nullopt;
        }
        host = host.substr(1, host.size() - 2);
        if (const auto percent = host.find('%'); percent != std::string_view::npos) {
            const auto scope = parse_plain_number(host.substr(percent + 1), 0xFFFFFFFFu);
            if (!scope) {
                return std::nullopt;
            }
            result.scope_id = static_cast<std::uint32_t>(*scope);
            host = host.substr(0, percent);
        }
        const auto ip = IpAddress::parse(host);
        if (!ip || !ip->is_v6()) {
            return std::nullopt;
        }
        result.ip = *ip;
        return result;
    }
    // Without brackets only IPv4 is accepted: ::1:80 splits into ::1 and 80, and ::1 is refused as
    // IPv6.
    const auto ip = IpAddress::parse(host);
    if (!ip || !ip->is_v4()) {
        return std::nullopt;
    }
    result.ip = *ip;
    return result;
}

SocketAddress SocketAddress::from_str(std::string_view text) {
    if (auto address = parse(text)) {
        return *address;
    }
    throw Error("invalid socket address syntax");
}

SocketAddress SocketAddress::from_sockaddr(const sockaddr* address, socklen_t length) {
    SocketAddress result;
    // The length check keeps each copy within the bytes the caller says the structure has; any
    // other family, or a length too short for its structure, throws.
    if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        sockaddr_in in{};
        std::memcpy(&in, address, sizeof in);
        result.ip = IpAddress::v4(ntohl(in.sin_addr.s_addr));
        result.port = ntohs(in.sin_port);
    } else if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        sockaddr_in6 in6{};
        std::memcpy(&in6, address, sizeof in6);
        std::array<std::uint8_t, 16> bytes{};
        std::memcpy(bytes.data(), &in6.sin6_addr, 16);
        result.ip = IpAddress::v6(bytes);
        result.port = ntohs(in6.sin6_port);
        result.scope_id = in6.sin6_scope_id;
    } else {
        throw Error("unsupported socket address family");
    }
    return result;
}

socklen_t SocketAddress::to_sockaddr(sockaddr_storage& storage) const {
    // The storage is zeroed first so bytes past the returned length, and fields not set below, are
    // zero; the returned size is the length of the structure written.
    std::memset(&storage, 0, sizeof storage);
    if (ip.is_v4()) {
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_port = htons(port);
        in.sin_addr.s_addr = htonl(ip.v4_host_order());
        std::memcpy(&storage, &in, sizeof in);
        return sizeof in;
    }
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    in6.sin6_scope_id = scope_id;
    std::memcpy(&in6.sin6_addr, ip.octets().data(), 16);
    std::memcpy(&storage, &in6, sizeof in6);
    return sizeof in6;
}

std::string SocketAddress::to_string() const {
    if (ip.is_v4()) {
        return fmt::format("{}:{}", ip.to_string(), port);
    }
    // A zero scope is left out, so [fe80::1%0]:1 comes back as [fe80::1]:1.
    if (scope_id != 0) {
        return fmt::format("[{}%{}]:{}", ip.to_string(), scope_id, port);
    }
    return fmt::format("[{}]:{}", ip.to_string(), port);
}

}  // namespace tarnwick
