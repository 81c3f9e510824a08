#pragma once

// The API server run by a test on loopback inside the test's own network namespace, and the clients
// that talk to it: a Beast HTTP client for whole requests, a raw socket for cut or stalled ones.

#include <arpa/inet.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <stop_token>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "api/json_response.hpp"
#include "api/models.hpp"
#include "api/router.hpp"
#include "api/server.hpp"
#include "async/runtime.hpp"
#include "async/shutdown_channel.hpp"
#include "async/task.hpp"
#include "common/unique_fd.hpp"

namespace tarnwick::api::testing {

// A handler that reads nothing and answers {"status":"ok"}.
inline Task<ApiResponse> answer_ok(ApiRequest&) { co_return json_response_of(HealthResponse{"ok"}); }

// A safety net for a peer that never answers, far above any wait a test expects.
inline constexpr int kClientTimeoutSecs = 20;

// serve_api on 127.0.0.1 and a free port, on a runtime of its own.
class TestServer {
public:
    explicit TestServer(Router router, ServerTimeouts timeouts = {},
                        std::size_t max_connections = kDefaultMaxConnections,
                        StopBlockingCalls stop_blocking_calls = {})
        : runtime_(2), shutdown_(make_shutdown_channel(runtime_.executor())) {
        auto listener = ApiListener::bind(runtime_.executor(), "127.0.0.1:0");
        port_ = listener.local_port();
        task_ = spawn_task(
            runtime_.executor(), "api test server",
            serve_api(runtime_.executor(), std::move(listener), std::make_shared<const Router>(std::move(router)),
                      shutdown_.subscribe(), timeouts, max_connections, std::move(stop_blocking_calls)));
    }
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;
    ~TestServer() { stop(); }

    std::uint16_t port() const { return port_; }
    Runtime& runtime() { return runtime_; }

    void request_shutdown() { shutdown_.send({}); }
    // Shuts down and waits until the server has returned.
    TaskOutcome stop() {
        request_shutdown();
        return runtime_.block_on(task_.join());
    }
    bool finished() const { return task_.finished(); }

private:
    Runtime runtime_;
    ShutdownSender shutdown_;
    std::uint16_t port_ = 0;
    JoinHandle task_;
};

struct HttpReply {
    unsigned status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    std::uint16_t client_port = 0;

    std::string header(const std::string& name) const {
        const auto it = headers.find(name);
        return it == headers.end() ? std::string("<none>") : it->second;
    }
};

// One whole request on a connection of its own.
inline HttpReply http_request(std::uint16_t port, const std::string& method, const std::string& target,
                              const std::string& body = {},
                              const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    namespace http = boost::beast::http;
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    const timeval timeout{kClientTimeoutSecs, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    http::request<http::string_body> request{http::string_to_verb(method), target, 11};
    if (request.method() == http::verb::unknown) {
        request.method_string(method);
    }
    request.set(http::field::host, "127.0.0.1");
    for (const auto& [name, value] : headers) {
        request.set(name, value);
    }
    if (!body.empty()) {
        request.body() = body;
        request.prepare_payload();
    }
    http::write(socket, request);
    boost::beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    if (method == "HEAD") {
        parser.skip(true);
    }
    http::read(socket, buffer, parser);
    HttpReply reply;
    reply.status = parser.get().result_int();
    for (const auto& field : parser.get()) {
        std::string name(field.name_string());
        for (auto& c : name) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        reply.headers[name] = std::string(field.value());
    }
    reply.body = parser.get().body();
    reply.client_port = socket.local_endpoint().port();
    return reply;
}

// A plain TCP connection for requests written by hand.
class RawConnection {
public:
    explicit RawConnection(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const timeval timeout{kClientTimeoutSecs, 0};
        ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        connected_ = ::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        connect_errno_ = connected_ ? 0 : errno;
    }

    bool connected() const { return connected_; }
    int fd() const { return fd_.get(); }
    int connect_errno() const { return connect_errno_; }

    void send(std::string_view bytes) {
        while (!bytes.empty()) {
            const auto n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
            ASSERT_GT(n, 0) << "send: " << std::strerror(errno);
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    // Everything up to the peer's close; "<timeout>" appended when the peer kept it open.
    std::string read_to_close() {
        std::string out;
        char chunk[4096];
        while (true) {
            const auto n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
            if (n == 0) {
                return out;
            }
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return out + (errno == EAGAIN || errno == EWOULDBLOCK ? "<timeout>" : "<reset>");
            }
            out.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // Reads until `marker` has come `times` times (or the peer closed).
    std::string read_until(std::string_view marker, std::size_t times = 1) {
        std::string out;
        char chunk[4096];
        const auto count = [&] {
            std::size_t found = 0;
            for (auto at = out.find(marker); at != std::string::npos; at = out.find(marker, at + marker.size())) {
                ++found;
            }
            return found;
        };
        while (count() < times) {
            const auto n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
            if (n <= 0) {
                break;
            }
            out.append(chunk, static_cast<std::size_t>(n));
        }
        return out;
    }

private:
    UniqueFd fd_;
    bool connected_ = false;
    int connect_errno_ = 0;
};

// A slow peer: sends `piece` on `fd` every `interval`, from a thread of its own, until destroyed or
// the send fails.
class Trickle {
public:
    Trickle(int fd, std::string piece, std::chrono::milliseconds interval)
        : thread_([fd, piece = std::move(piece), interval](const std::stop_token& stop) {
              while (!stop.stop_requested()) {
                  if (::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(piece.size())) {
                      return;
                  }
                  std::this_thread::sleep_for(interval);
              }
          }) {}

private:
    std::jthread thread_;
};

// Whether `fd` has bytes (or its close) to read right now.
inline bool readable_now(int fd) {
    pollfd poll_fd{.fd = fd, .events = POLLIN, .revents = 0};
    return ::poll(&poll_fd, 1, 0) == 1;
}

}  // namespace tarnwick::api::testing
