#pragma once

#include "config/config.hpp"
// Shared by the namespace network tests: running coroutines to their end, the ip tool, log capture,
// and ICMP echo, all inside the sandbox.

#include <algorithm>
#include <arpa/inet.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/icmp6.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/ip_address.hpp"
#include "common/log.hpp"
#include "support/escaped_exceptions.hpp"
#include "support/run_program.hpp"

namespace tarnwick::networking::testing {

// Runs `task` on `io` until it ends and returns what it returns or rethrows what it throws.
template <typename T>
T run_coroutine(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
    auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    io.restart();
    io.run();
    return future.get();
}

// An app with only a name and a slot: all that namespace set-up reads.
inline config::NamespaceConfig app(const char* name, std::uint16_t slot) {
    config::NamespaceConfig config;
    config.name = name;
    config.index = slot;
    return config;
}

inline tarnwick::testing::ProgramResult run_ip_result(std::vector<std::string> args) {
    args.insert(args.begin(), "ip");
    return tarnwick::testing::run_program("/usr/sbin/ip", args);
}

// The ip tool's standard output; the test fails when it exits with another status than 0.
inline std::string run_ip(std::vector<std::string> args) {
    const auto result = run_ip_result(args);
    std::string command;
    for (const auto& arg : args) {
        command += " " + arg;
    }
    EXPECT_EQ(result.status, 0) << "ip" << command << ": " << result.err;
    return result.out;
}

inline std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        while (!line.empty() && line.back() == ' ') {
            line.pop_back();
        }
        if (!line.empty()) {
            out.push_back(line);
        }
    }
    return out;
}

// The routes of a table, none when the kernel never made the table. `family` is "-4" or "-6".
inline std::vector<std::string> table_routes(const std::string& family, const std::string& table) {
    const auto result = run_ip_result({family, "route", "show", "table", table});
    if (result.status != 0) {
        EXPECT_NE(result.err.find("table does not exist"), std::string::npos) << result.err;
        return {};
    }
    return lines(result.out);
}

// `ip -br ...` lines with single blanks, names without their "@ifN" peer and without the link-local
// IPv6 addresses, which the kernel makes up.
inline std::vector<std::string> brief(std::vector<std::string> args) {
    args.insert(args.begin(), "-br");
    std::vector<std::string> out;
    for (const auto& line : lines(run_ip(args))) {
        std::istringstream words(line);
        std::string normal;
        for (std::string word; words >> word;) {
            if (word.rfind("fe80:", 0) == 0) {
                continue;
            }
            if (normal.empty()) {
                word = word.substr(0, word.find('@'));
            }
            normal += (normal.empty() ? "" : " ") + word;
        }
        out.push_back(normal);
    }
    return out;
}

// The names of the links `ip -o link` shows, sorted.
inline std::vector<std::string> link_names(std::vector<std::string> prefix_args = {}) {
    prefix_args.insert(prefix_args.end(), {"-o", "link", "show"});
    std::vector<std::string> names;
    for (const auto& line : lines(run_ip(prefix_args))) {
        // "7: twh1@if6: <...": the name stands between the first ": " and "@" or ":".
        const auto start = line.find(": ") + 2;
        const auto end = line.find_first_of("@:", start);
        names.push_back(line.substr(start, end - start));
    }
    std::sort(names.begin(), names.end());
    return names;
}

inline std::vector<std::string> files_in(const char* directory) {
    std::vector<std::string> names;
    for (const auto& line : lines(tarnwick::testing::run_program("/bin/ls", {"ls", "-A", directory}).out)) {
        names.push_back(line);
    }
    return names;
}

// The identity of the calling thread's network namespace.
inline ino_t thread_namespace() {
    struct stat info {};
    EXPECT_EQ(::stat("/proc/thread-self/ns/net", &info), 0);
    return info.st_ino;
}

struct LogRecord {
    log::Level level;
    std::string target;
    std::string message;
};

// Collects every record from debug up while it lives.
class LogCapture {
public:
    LogCapture() {
        log::install({.threshold = log::Level::Debug,
                      .sink = tarnwick::testing::watching(
                          [this](log::Level level, std::string_view target, std::string_view message) {
                              const std::lock_guard lock(mutex_);
                              records_.push_back({level, std::string(target), std::string(message)});
                          })});
    }
    ~LogCapture() { tarnwick::testing::install_watching_logger(); }

    std::vector<LogRecord> take() {
        const std::lock_guard lock(mutex_);
        return std::exchange(records_, {});
    }

private:
    std::mutex mutex_;
    std::vector<LogRecord> records_;
};

namespace detail {

inline std::uint16_t checksum(const std::uint8_t* data, std::size_t len) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < len; i += 2) {
        sum += static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
    }
    if (len % 2 != 0) {
        sum += static_cast<std::uint32_t>(data[len - 1] << 8);
    }
    while (sum >> 16) {
        sum = (sum & 0xffff) + (sum >> 16);
    }
    return htons(static_cast<std::uint16_t>(~sum));
}

}  // namespace detail

// One ICMP echo to `target` from the calling thread's namespace; true when the reply comes within
// two seconds.
inline bool ping(const IpAddress& target) {
    const bool v4 = target.is_v4();
    const int fd =
        ::socket(v4 ? AF_INET : AF_INET6, SOCK_RAW | SOCK_CLOEXEC, v4 ? int{IPPROTO_ICMP} : int{IPPROTO_ICMPV6});
    if (fd < 0) {
        ADD_FAILURE() << "raw socket: " << std::strerror(errno);
        return false;
    }
    const std::uint16_t id = static_cast<std::uint16_t>(::getpid() ^ 0x5a5a);
    std::uint8_t request[16] = {};
    request[0] = v4 ? ICMP_ECHO : ICMP6_ECHO_REQUEST;
    std::memcpy(request + 4, &id, 2);
    request[7] = 1;
    if (v4) {
        const auto sum = detail::checksum(request, sizeof request);
        std::memcpy(request + 2, &sum, 2);  // ICMPv6 checksums are the kernel's
    }
    sockaddr_storage address{};
    socklen_t address_len = 0;
    if (v4) {
        auto* in = reinterpret_cast<sockaddr_in*>(&address);
        in->sin_family = AF_INET;
        std::memcpy(&in->sin_addr, target.octets().data(), 4);
        address_len = sizeof *in;
    } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
        in6->sin6_family = AF_INET6;
        std::memcpy(&in6->sin6_addr, target.octets().data(), 16);
        address_len = sizeof *in6;
    }
    bool answered = false;
    if (::sendto(fd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&address), address_len) < 0) {
        ADD_FAILURE() << "ping " << target.to_string() << ": " << std::strerror(errno);
    } else {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (!answered && std::chrono::steady_clock::now() < deadline) {
            pollfd wait{fd, POLLIN, 0};
            if (::poll(&wait, 1, 100) <= 0) {
                continue;
            }
            std::uint8_t reply[1500];
            const ssize_t got = ::recv(fd, reply, sizeof reply, 0);
            // Raw IPv4 sockets see the IP header first, IPv6 ones only the ICMP message.
            const std::size_t offset = v4 && got > 0 ? static_cast<std::size_t>(reply[0] & 0x0f) * 4 : 0;
            if (got >= static_cast<ssize_t>(offset + 8) && reply[offset] == (v4 ? ICMP_ECHOREPLY : ICMP6_ECHO_REPLY) &&
                std::memcmp(reply + offset + 4, &id, 2) == 0) {
                answered = true;
            }
        }
    }
    ::close(fd);
    return answered;
}

// As ping, from inside the named namespace: a thread of its own enters it and ends there.
inline bool ping_from(const std::string& namespace_name, const IpAddress& target) {
    bool answered = false;
    std::thread worker([&] {
        const int fd = ::open(("/run/netns/" + namespace_name).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
            ADD_FAILURE() << "enter " << namespace_name << ": " << std::strerror(errno);
            return;
        }
        ::close(fd);
        answered = ping(target);
    });
    worker.join();
    return answered;
}

}  // namespace tarnwick::networking::testing
