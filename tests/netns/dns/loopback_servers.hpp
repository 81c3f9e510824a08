#pragma once

// Servers the DNS netns tests talk to over loopback: a real redis-server started on a free port
// without persistence and stopped by its pid, and a scripted RESP peer that answers each command
// with the reply the test queued, to provoke every failure of the client.

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/socket_address.hpp"
#include "common/unique_fd.hpp"
#include "support/run_program.hpp"

namespace tarnwick::dns::testing {

inline sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

inline std::uint16_t port_of(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// A TCP port on 127.0.0.1 that nothing listens on right now.
inline std::uint16_t free_tcp_port() {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const auto address = loopback(0);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error("cannot bind a probe socket");
    }
    return port_of(fd.get());
}

inline bool accepts_connections(std::uint16_t port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const auto address = loopback(port);
    return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

class RedisServer {
public:
    static constexpr const char* kBinary = "/usr/bin/redis-server";
    static constexpr const char* kCli = "/usr/bin/redis-cli";

    RedisServer() : port_(free_tcp_port()) {
        std::vector<std::string> args = {
            kBinary,        "--port", std::to_string(port_), "--bind", "127.0.0.1", "--save", "",
            "--appendonly", "no",     "--daemonize",         "no",     "--logfile", ""};
        pid_ = tarnwick::testing::start_program(kBinary, args);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!accepts_connections(port_)) {
            if (std::chrono::steady_clock::now() > deadline || ::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                throw std::runtime_error("redis-server did not start listening");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    RedisServer(const RedisServer&) = delete;
    RedisServer& operator=(const RedisServer&) = delete;
    ~RedisServer() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }

    SocketAddress address() const { return SocketAddress::from_str("127.0.0.1:" + std::to_string(port_)); }

    // One redis-cli command; its standard output without the final line feed.
    std::string cli(std::vector<std::string> command) const {
        std::vector<std::string> argv = {kCli, "-h", "127.0.0.1", "-p", std::to_string(port_), "--raw"};
        argv.insert(argv.end(), command.begin(), command.end());
        auto result = tarnwick::testing::run_program(kCli, argv);
        if (result.status != 0) {
            throw std::runtime_error("redis-cli failed: " + result.err);
        }
        while (!result.out.empty() && result.out.back() == '\n') {
            result.out.pop_back();
        }
        return result.out;
    }

private:
    std::uint16_t port_;
    pid_t pid_ = -1;
};

// Answers the n-th command it reads, over any number of connections, with the n-th reply. A reply
// may end the connection after it, or leave it open without reading on (a server that hangs).
class ScriptedResp {
public:
    struct Reply {
        std::string bytes;
        bool close_after = false;
        bool hang = false;  // send `bytes`, then neither read nor close
    };

    // With `reset_on_accept`, every connection is reset as soon as it has been accepted.
    explicit ScriptedResp(std::vector<Reply> replies, bool reset_on_accept = false)
        : replies_(std::move(replies)), reset_on_accept_(reset_on_accept) {
        listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const auto address = loopback(0);
        if (::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_.get(), 16) != 0 || ::pipe2(stop_, O_CLOEXEC) != 0) {
            throw std::runtime_error("cannot set up the scripted RESP server");
        }
        port_ = port_of(listener_.get());
        thread_ = std::thread([this] { serve(); });
    }
    ScriptedResp(const ScriptedResp&) = delete;
    ScriptedResp& operator=(const ScriptedResp&) = delete;
    ~ScriptedResp() {
        ::close(stop_[1]);
        thread_.join();
        ::close(stop_[0]);
    }

    SocketAddress address() const { return SocketAddress::from_str("127.0.0.1:" + std::to_string(port_)); }

    // Every command read so far, each as its arguments.
    std::vector<std::vector<std::string>> commands() const {
        std::lock_guard lock(mutex_);
        return commands_;
    }
    // Waits until `count` commands have been read; false when `limit` passed first.
    bool wait_for_commands(std::size_t count, std::chrono::milliseconds limit) const {
        std::unique_lock lock(mutex_);
        return read_.wait_for(lock, limit, [&] { return commands_.size() >= count; });
    }
    // The raw bytes of every request read so far.
    std::string raw() const {
        std::lock_guard lock(mutex_);
        return raw_;
    }

private:
    // Waits for `fd` or the stop pipe; false once stopped.
    bool wait_for(int fd) const {
        pollfd entries[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        for (;;) {
            if (::poll(entries, 2, -1) < 0) {
                return false;
            }
            if (entries[1].revents != 0) {
                return false;
            }
            if (entries[0].revents != 0) {
                return true;
            }
        }
    }

    void serve() {
        std::vector<UniqueFd> held;
        while (wait_for(listener_.get())) {
            UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!connection) {
                continue;
            }
            if (reset_on_accept_) {
                const linger abort_on_close{1, 0};
                ::setsockopt(connection.get(), SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
                continue;  // closing now sends a reset
            }
            if (converse(connection.get())) {
                held.push_back(std::move(connection));
            }
        }
    }

    // Reads commands and writes replies until the peer closes or a reply says otherwise; true when
    // the connection is to be held open.
    bool converse(int fd) {
        std::string pending;
        for (;;) {
            while (auto command = take_command(pending)) {
                Reply reply;
                {
                    std::lock_guard lock(mutex_);
                    commands_.push_back(*command);
                    reply = next_ < replies_.size() ? replies_[next_++] : Reply{"-ERR no scripted reply\r\n"};
                }
                read_.notify_all();
                if (!reply.bytes.empty()) {
                    ::send(fd, reply.bytes.data(), reply.bytes.size(), MSG_NOSIGNAL);
                }
                if (reply.hang) {
                    return true;
                }
                if (reply.close_after) {
                    return false;
                }
            }
            if (!wait_for(fd)) {
                return false;
            }
            char buffer[65536];
            const auto got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0) {
                return false;
            }
            pending.append(buffer, static_cast<std::size_t>(got));
            std::lock_guard lock(mutex_);
            raw_.append(buffer, static_cast<std::size_t>(got));
        }
    }

    // One whole "*n" array of bulk strings from the front of `pending`, or nothing yet.
    static std::optional<std::vector<std::string>> take_command(std::string& pending) {
        std::size_t pos = 0;
        const auto line = [&]() -> std::optional<std::string> {
            const auto end = pending.find("\r\n", pos);
            if (end == std::string::npos) {
                return std::nullopt;
            }
            std::string text = pending.substr(pos, end - pos);
            pos = end + 2;
            return text;
        };
        const auto header = line();
        if (!header) {
            return std::nullopt;
        }
        const auto count = std::stoul(header->substr(1));
        std::vector<std::string> arguments;
        for (std::size_t i = 0; i < count; ++i) {
            const auto bulk = line();
            if (!bulk) {
                return std::nullopt;
            }
            const auto length = std::stoul(bulk->substr(1));
            if (pending.size() < pos + length + 2) {
                return std::nullopt;
            }
            arguments.push_back(pending.substr(pos, length));
            pos += length + 2;
        }
        pending.erase(0, pos);
        return arguments;
    }

    std::vector<Reply> replies_;
    const bool reset_on_accept_;
    UniqueFd listener_;
    int stop_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    mutable std::condition_variable read_;
    std::size_t next_ = 0;
    std::vector<std::vector<std::string>> commands_;
    std::string raw_;
};

}  // namespace tarnwick::dns::testing
