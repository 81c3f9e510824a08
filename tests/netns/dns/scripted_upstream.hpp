#pragma once

// Upstream resolvers of our own on loopback that do what a test scripts: answer, stay silent, send
// stray datagrams, close, announce odd lengths. Each runs on its own thread with blocking sockets,
// apart from the runtime under test, and counts what it was asked.

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fcntl.h>
#include <fmt/format.h>
#include <functional>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <span>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/socket_address.hpp"
#include "common/unique_fd.hpp"

namespace tarnwick::dns::testing {

using Bytes = std::vector<std::uint8_t>;

inline UniqueFd bound_socket(int type, const char* ip) {
    const bool v6 = std::string_view(ip).find(':') != std::string_view::npos;
    UniqueFd fd(::socket(v6 ? AF_INET6 : AF_INET, type | SOCK_CLOEXEC, 0));
    const auto address = SocketAddress::from_str(v6 ? fmt::format("[{}]:0", ip) : fmt::format("{}:0", ip));
    sockaddr_storage storage{};
    const socklen_t length = address.to_sockaddr(storage);
    if (!fd || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&storage), length) != 0) {
        throw std::runtime_error(fmt::format("cannot bind a test upstream on {}", ip));
    }
    return fd;
}

inline SocketAddress local_address_of(int fd) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length);
    return SocketAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&storage), length);
}

// An address on which nothing listens: the port of a socket that was bound and closed again.
inline SocketAddress closed_port(int type, const char* ip = "127.0.0.1") {
    const UniqueFd fd = bound_socket(type, ip);
    return local_address_of(fd.get());
}

inline bool wait_readable(int fd, int timeout_ms) {
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, timeout_ms) == 1 && (entry.revents & POLLIN) != 0;
}

// Runs `serve` on a thread until destroyed; `serve` gets the socket and a stop pipe to poll.
class ScriptedServer {
public:
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;
    ~ScriptedServer() {
        const char byte = 0;
        [[maybe_unused]] const auto written = ::write(stop_write_.get(), &byte, 1);
        thread_.join();
    }

    SocketAddress address() const { return address_; }
    int queries() const { return queries_.load(); }

protected:
    ScriptedServer(UniqueFd socket) : socket_(std::move(socket)), address_(local_address_of(socket_.get())) {
        int pipe_fds[2];
        if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe2 failed");
        }
        stop_read_.reset(pipe_fds[0]);
        stop_write_.reset(pipe_fds[1]);
    }
    void start(std::function<void()> serve) { thread_ = std::thread(std::move(serve)); }

    // Waits until `fd` is readable; false when the server is being stopped.
    bool wait_for(int fd) const {
        pollfd entries[2] = {{fd, POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
        while (true) {
            if (::poll(entries, 2, -1) < 0) {
                continue;
            }
            if (entries[1].revents != 0) {
                return false;
            }
            if (entries[0].revents != 0) {
                return true;
            }
        }
    }

    UniqueFd socket_;
    SocketAddress address_;
    UniqueFd stop_read_;
    UniqueFd stop_write_;
    std::atomic<int> queries_{0};
    std::thread thread_;
};

// One datagram to send back, after a pause.
struct Datagram {
    Bytes bytes;
    std::chrono::milliseconds delay{0};
};

// A UDP upstream: for each query, the datagrams the script returns, in order; none is silence.
class ScriptedUdpUpstream : public ScriptedServer {
public:
    using Script = std::function<std::vector<Datagram>(std::span<const std::uint8_t> query)>;

    explicit ScriptedUdpUpstream(Script script, const char* ip = "127.0.0.1")
        : ScriptedServer(bound_socket(SOCK_DGRAM, ip)) {
        start([this, script = std::move(script)] {
            Bytes buffer(70000);
            while (wait_for(socket_.get())) {
                sockaddr_storage peer{};
                socklen_t peer_length = sizeof peer;
                const auto size = ::recvfrom(socket_.get(), buffer.data(), buffer.size(), 0,
                                             reinterpret_cast<sockaddr*>(&peer), &peer_length);
                if (size < 0) {
                    continue;
                }
                ++queries_;
                for (const auto& datagram : script({buffer.data(), static_cast<std::size_t>(size)})) {
                    std::this_thread::sleep_for(datagram.delay);
                    ::sendto(socket_.get(), datagram.bytes.data(), datagram.bytes.size(), 0,
                             reinterpret_cast<const sockaddr*>(&peer), peer_length);
                }
            }
        });
    }
};

// A UDP upstream that sends these answers to every query.
inline ScriptedUdpUpstream::Script replies(std::vector<Datagram> datagrams) {
    return [datagrams = std::move(datagrams)](std::span<const std::uint8_t>) { return datagrams; };
}
inline ScriptedUdpUpstream::Script silence() { return replies({}); }

inline bool read_exactly(int fd, std::uint8_t* data, std::size_t size) {
    for (std::size_t done = 0; done < size;) {
        const auto got = ::recv(fd, data + done, size - done, 0);
        if (got <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(got);
    }
    return true;
}

inline void write_all(int fd, std::span<const std::uint8_t> bytes) {
    for (std::size_t done = 0; done < bytes.size();) {
        const auto sent = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (sent <= 0) {
            return;
        }
        done += static_cast<std::size_t>(sent);
    }
}

// The query of a TCP connection without its length prefix, or nothing when the peer went away.
inline std::optional<Bytes> read_framed(int fd) {
    std::uint8_t prefix[2];
    if (!read_exactly(fd, prefix, 2)) {
        return std::nullopt;
    }
    Bytes query(static_cast<std::size_t>(prefix[0] << 8 | prefix[1]));
    if (!read_exactly(fd, query.data(), query.size())) {
        return std::nullopt;
    }
    return query;
}

inline Bytes framed(std::span<const std::uint8_t> message) {
    Bytes out = {static_cast<std::uint8_t>(message.size() >> 8), static_cast<std::uint8_t>(message.size())};
    out.insert(out.end(), message.begin(), message.end());
    return out;
}

// Blocks until the peer closes its side.
inline void wait_for_close(int fd) {
    std::uint8_t byte;
    while (::recv(fd, &byte, 1, 0) > 0) {
    }
}

// A TCP upstream: each accepted connection is handed to the script, then closed. Connections are
// served one after the other; `queries` counts connections.
class ScriptedTcpUpstream : public ScriptedServer {
public:
    using Script = std::function<void(int connection)>;

    explicit ScriptedTcpUpstream(Script script, const char* ip = "127.0.0.1", int receive_buffer = 0)
        : ScriptedServer(bound_socket(SOCK_STREAM, ip)) {
        if (receive_buffer > 0) {
            ::setsockopt(socket_.get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        }
        ::listen(socket_.get(), 16);
        start([this, script = std::move(script)] {
            while (wait_for(socket_.get())) {
                const UniqueFd connection(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC));
                if (!connection) {
                    continue;
                }
                ++queries_;
                script(connection.get());
            }
        });
    }
};

// Reads the query, then writes `raw` as it is (a length prefix included or not) and closes.
inline ScriptedTcpUpstream::Script tcp_writes(Bytes raw) {
    return [raw = std::move(raw)](int fd) {
        if (read_framed(fd)) {
            write_all(fd, raw);
        }
    };
}
// Reads the query and answers `answer` with its length prefix.
inline ScriptedTcpUpstream::Script tcp_answers(const Bytes& answer) { return tcp_writes(framed(answer)); }
// Reads the query and never answers, until the peer gives up.
inline ScriptedTcpUpstream::Script tcp_silence() {
    return [](int fd) {
        if (read_framed(fd)) {
            wait_for_close(fd);
        }
    };
}
// Accepts and closes at once.
inline ScriptedTcpUpstream::Script tcp_accept_and_close() {
    return [](int) {};
}

}  // namespace tarnwick::dns::testing
