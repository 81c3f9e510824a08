// The server's bound on open connections: a peer beyond it waits in the listen queue, costing the
// server no descriptor, until a held connection closes; the held ones keep being answered.
#include <chrono>
#include <fmt/format.h>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <optional>
#include <sstream>
#include <thread>

#include "api_test_support.hpp"

namespace tarnwick::api::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto kStalled = std::chrono::seconds(kClientTimeoutSecs);

Router ok_router() {
    Router r;
    r.route("GET", "/test/ok", answer_ok);
    return r;
}

// serve_api with `max_connections`, on 127.0.0.1 and a free port.
class LimitedServer {
public:
    explicit LimitedServer(std::size_t max_connections)
        : runtime_(2), shutdown_(make_shutdown_channel(runtime_.executor())) {
        auto listener = ApiListener::bind(runtime_.executor(), "127.0.0.1:0");
        port_ = listener.local_port();
        task_ =
            spawn_task(runtime_.executor(), "api test server",
                       serve_api(runtime_.executor(), std::move(listener), std::make_shared<const Router>(ok_router()),
                                 shutdown_.subscribe(), {}, max_connections));
    }
    LimitedServer(const LimitedServer&) = delete;
    LimitedServer& operator=(const LimitedServer&) = delete;
    ~LimitedServer() { stop(); }

    std::uint16_t port() const { return port_; }
    TaskOutcome stop() {
        shutdown_.send({});
        return runtime_.block_on(task_.join());
    }

private:
    Runtime runtime_;
    ShutdownSender shutdown_;
    std::uint16_t port_ = 0;
    JoinHandle task_;
};

// Connections the kernel has completed on the listening socket at 127.0.0.1:`port` and the server
// has not accepted yet (the receive queue of a listening socket in /proc/net/tcp).
std::optional<unsigned long> accept_queue(std::uint16_t port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        fields >> slot >> local >> remote >> state >> queues;
        if (state != "0A" || local != fmt::format("0100007F:{:04X}", port)) {
            continue;
        }
        return std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
    }
    return std::nullopt;
}

void wait_for_accept_queue(std::uint16_t port, unsigned long length) {
    const auto deadline = std::chrono::steady_clock::now() + kStalled;
    while (accept_queue(port) != length) {
        ASSERT_TRUE(std::chrono::steady_clock::now() < deadline) << "the accept queue never held " << length;
        std::this_thread::sleep_for(1ms);
    }
}

constexpr std::string_view kRequest = "GET /api/v1/test/ok HTTP/1.1\r\nHost: x\r\n\r\n";
constexpr std::string_view kAnswer = R"({"status":"ok"})";

// One keep-alive request answered on `connection`.
bool answered(RawConnection& connection) {
    connection.send(kRequest);
    return connection.read_until(kAnswer).find(kAnswer) != std::string::npos;
}

TEST(ApiConnectionLimitTest, PeerBeyondTheLimitWaitsUntilAHeldConnectionCloses) {
    for (const std::size_t limit : {1u, 3u}) {
        SCOPED_TRACE(limit);
        LimitedServer server(limit);
        std::vector<std::unique_ptr<RawConnection>> held;
        for (std::size_t i = 0; i < limit; ++i) {
            held.push_back(std::make_unique<RawConnection>(server.port()));
            ASSERT_TRUE(answered(*held.back()));
        }
        EXPECT_EQ(accept_queue(server.port()), 0u);

        // A whole request on a connection of its own, sent before the server takes the connection.
        auto late =
            std::async(std::launch::async, [&] { return http_request(server.port(), "GET", "/api/v1/test/ok"); });
        wait_for_accept_queue(server.port(), 1);
        // The held connections are still served, and the late one still waits: its peer is answered
        // only after a place is free.
        for (auto& connection : held) {
            EXPECT_TRUE(answered(*connection));
        }
        EXPECT_EQ(accept_queue(server.port()), 1u);
        EXPECT_EQ(late.wait_for(0s), std::future_status::timeout);

        held.front().reset();  // the peer closes; its session ends and gives its place back
        ASSERT_EQ(late.wait_for(kStalled), std::future_status::ready);
        const auto reply = late.get();
        EXPECT_EQ(reply.status, 200u);
        EXPECT_EQ(reply.body, kAnswer);
        EXPECT_EQ(accept_queue(server.port()), 0u);

        // The late connection has closed as well: its place takes the next peer.
        held.erase(held.begin());
        held.push_back(std::make_unique<RawConnection>(server.port()));
        for (auto& connection : held) {
            EXPECT_TRUE(answered(*connection));
        }
    }
}

// At the limit, with no silent peer, the body furthest behind its pace gives its place up: peers
// that trickle bodies cannot keep the API closed. The other trickling body keeps its place.
TEST(ApiConnectionLimitTest, ATricklingBodyGivesItsPlaceToTheNextPeer) {
    Router r = ok_router();
    r.route("PUT", "/test/update", [](ApiRequest& request) -> Task<ApiResponse> {
        const auto body = co_await read_rule_update_request(request);
        co_return json_response_of(StatusResponse{std::to_string(body.value.size())});
    });
    TestServer server{std::move(r), ServerTimeouts{.body_schedule = {.grace = 200ms, .min_rate = 1000}}, 2};
    std::vector<std::unique_ptr<RawConnection>> slow;
    std::vector<std::unique_ptr<Trickle>> trickles;
    for (int i = 0; i < 2; ++i) {
        slow.push_back(std::make_unique<RawConnection>(server.port()));
        slow.back()->send(
            "PUT /api/v1/test/update HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
            "Content-Length: 100000\r\n\r\n{\"value\":\"");
        trickles.push_back(std::make_unique<Trickle>(slow.back()->fd(), "x", 100ms));
    }

    RawConnection late(server.port());
    ASSERT_TRUE(answered(late));

    // The refusal went out before the place was free, so it is here by now.
    const std::size_t refused = readable_now(slow[0]->fd()) ? 0 : 1;
    EXPECT_FALSE(readable_now(slow[1 - refused]->fd()));
    trickles[refused].reset();
    const auto reply = slow[refused]->read_to_close();
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 Bad Request\r\n")) << reply;
    EXPECT_TRUE(reply.ends_with(
        R"({"error":"Failed to buffer the request body: data was not received within the designated timeout"})"))
        << reply;
    trickles.clear();
    slow.clear();
    EXPECT_EQ(server.stop(), TaskOutcome::Succeeded);
}

TEST(ApiConnectionLimitTest, ShutdownEndsTheWaitForAFreePlace) {
    LimitedServer server(1);
    RawConnection idle(server.port());
    ASSERT_TRUE(answered(idle));
    RawConnection queued(server.port());
    ASSERT_TRUE(queued.connected());
    wait_for_accept_queue(server.port(), 1);
    EXPECT_EQ(server.stop(), TaskOutcome::Succeeded);
    EXPECT_EQ(idle.read_to_close(), "");
    EXPECT_EQ(queued.read_to_close(), "<reset>");  // never accepted, dropped with the listening socket
}

}  // namespace
}  // namespace tarnwick::api::testing
