#pragma once
// Listeners opened inside namespaces and probes sent from another one, to see where a packet of the
// host or of a LAN ends up. Sockets stay in the namespace they were made in, so a short thread
// enters it only to make them; all I/O then runs on the test's own thread.

#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <fmt/format.h>
#include <functional>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

#include "common/error.hpp"
#include "common/ip_address.hpp"
#include "common/unique_fd.hpp"
#include "networking/netns.hpp"

namespace tarnwick::netfilter::testing {

using networking::NamespaceEntry;

// Runs `make` on a thread of its own inside the namespace of `netns_fd`.
inline UniqueFd make_in_namespace(int netns_fd, const std::function<UniqueFd()>& make) {
    UniqueFd made;
    std::exception_ptr failure;
    std::thread([&] {
        try {
            const NamespaceEntry entry(netns_fd);
            made = make();
        } catch (...) {
            failure = std::current_exception();
        }
    }).join();
    if (failure) {
        std::rethrow_exception(failure);
    }
    return made;
}

inline UniqueFd open_socket(int family, int type) {
    UniqueFd fd(::socket(family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) {
        throw os_error(errno);
    }
    return fd;
}

inline socklen_t to_sockaddr(const IpAddress& address, std::uint16_t port, sockaddr_storage& out) {
    out = {};
    if (address.is_v4()) {
        auto& in = reinterpret_cast<sockaddr_in&>(out);
        in.sin_family = AF_INET;
        in.sin_port = htons(port);
        std::memcpy(&in.sin_addr, address.octets().data(), 4);
        return sizeof in;
    }
    auto& in6 = reinterpret_cast<sockaddr_in6&>(out);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    std::memcpy(&in6.sin6_addr, address.octets().data(), 16);
    return sizeof in6;
}

// The peer's address as text; IPv4 peers of a dual-stack socket in dotted form.
inline std::string peer_text(const sockaddr_storage& peer) {
    if (peer.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(peer);
        return IpAddress::v4(ntohl(in.sin_addr.s_addr)).to_string();
    }
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(peer);
    std::array<std::uint8_t, 16> bytes{};
    std::memcpy(bytes.data(), &in6.sin6_addr, 16);
    if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
        return IpAddress::v4({bytes[12], bytes[13], bytes[14], bytes[15]}).to_string();
    }
    return IpAddress::v6(bytes).to_string();
}

struct Endpoint {
    int type;  // SOCK_STREAM or SOCK_DGRAM
    std::uint16_t port;
};

// Dual-stack sockets on [::]:port for each endpoint, inside one namespace.
class Listeners {
public:
    Listeners(std::string name, int netns_fd, const std::vector<Endpoint>& endpoints) : name_(std::move(name)) {
        for (const auto& endpoint : endpoints) {
            sockets_.push_back({endpoint, make_in_namespace(netns_fd, [&] { return listen_on(endpoint); })});
        }
    }

    const std::string& name() const noexcept { return name_; }
    int fd(int type, std::uint16_t port) const {
        for (const auto& [endpoint, fd] : sockets_) {
            if (endpoint.type == type && endpoint.port == port) {
                return fd.get();
            }
        }
        throw Error(fmt::format("no listener for port {} in {}", port, name_));
    }

private:
    static UniqueFd listen_on(const Endpoint& endpoint) {
        auto fd = open_socket(AF_INET6, endpoint.type);
        const int off = 0;
        const int on = 1;
        ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_storage address{};
        const auto length = to_sockaddr(IpAddress::v6({}), endpoint.port, address);
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            (endpoint.type == SOCK_STREAM && ::listen(fd.get(), 16) != 0)) {
            throw os_error(errno);
        }
        return fd;
    }

    std::string name_;
    std::vector<std::pair<Endpoint, UniqueFd>> sockets_;
};

// Where a probe arrived: the listeners' name and the source address they saw, or "nowhere" (and
// why) when none of them got it.
struct Arrival {
    std::string where;
    std::string peer;
};

// Opens a connection (TCP) or sends one datagram (UDP) to `target`:`port` from a socket made in
// the namespace of `from_fd` (or in the test's own when it is -1), and looks which of `places`
// receives it.
inline Arrival probe(int from_fd, const IpAddress& target, int type, std::uint16_t port,
                     const std::vector<const Listeners*>& places) {
    const int family = target.is_v4() ? AF_INET : AF_INET6;
    auto client =
        from_fd < 0 ? open_socket(family, type) : make_in_namespace(from_fd, [&] { return open_socket(family, type); });
    sockaddr_storage address{};
    const auto length = to_sockaddr(target, port, address);
    if (type == SOCK_STREAM) {
        if (::connect(client.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 && errno != EINPROGRESS) {
            return {fmt::format("nowhere: connect: {}", std::strerror(errno)), {}};
        }
        pollfd wait{client.get(), POLLOUT, 0};
        if (::poll(&wait, 1, 3000) != 1) {
            return {"nowhere: connect timed out", {}};
        }
        int error = 0;
        socklen_t error_length = sizeof error;
        ::getsockopt(client.get(), SOL_SOCKET, SO_ERROR, &error, &error_length);
        if (error != 0) {
            return {fmt::format("nowhere: connect: {}", std::strerror(error)), {}};
        }
    } else if (::sendto(client.get(), "probe", 5, 0, reinterpret_cast<sockaddr*>(&address), length) != 5) {
        return {fmt::format("nowhere: sendto: {}", std::strerror(errno)), {}};
    }

    std::vector<pollfd> waits;
    for (const auto* place : places) {
        waits.push_back({place->fd(type, port), POLLIN, 0});
    }
    if (::poll(waits.data(), waits.size(), 2000) <= 0) {
        return {"nowhere: no listener got it", {}};
    }
    Arrival arrival;
    for (std::size_t i = 0; i < waits.size(); ++i) {
        if ((waits[i].revents & POLLIN) == 0) {
            continue;
        }
        if (!arrival.where.empty()) {
            return {"several places", {}};
        }
        sockaddr_storage peer{};
        socklen_t peer_length = sizeof peer;
        char buffer[16];
        const UniqueFd accepted(
            type == SOCK_STREAM ? ::accept4(waits[i].fd, reinterpret_cast<sockaddr*>(&peer), &peer_length, SOCK_CLOEXEC)
                                : -1);
        if (type == SOCK_DGRAM) {
            ::recvfrom(waits[i].fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&peer), &peer_length);
        }
        arrival = {places[i]->name(), peer_text(peer)};
    }
    return arrival;
}

}  // namespace tarnwick::netfilter::testing
