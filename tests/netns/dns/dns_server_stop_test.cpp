// The end of a run while queries still wait on their upstream: the server stops, the last handle
// of the service goes, and then the runtime, which destroys the query tasks still waiting. What
// those tasks give back on the way out (their query permits, their sockets) must not point into
// the service that is already gone; the sanitizer build sees it when one does.
#include <algorithm>
#include <array>
#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <thread>
#include <vector>

#include "async/runtime.hpp"
#include "async/shutdown_channel.hpp"
#include "async/task.hpp"
#include "dns/dns_service.hpp"
#include "dns/query_budget.hpp"
#include "loopback_servers.hpp"
#include "scripted_upstream.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "upstream_test_support.hpp"

namespace tarnwick::dns {
namespace {

using tarnwick::testing::eventually;

using namespace std::chrono_literals;

// Few enough that no datagram is dropped on the way, in the receive queues or by the query bound.
constexpr int kUdpQueries = 100;
constexpr int kTcpQueries = 20;

// A TCP upstream on the UDP upstream's port that reads every query and never answers, holding each
// connection open; counts the queries read.
class SilentTcpUpstream : public testing::ScriptedServer {
public:
    explicit SilentTcpUpstream(const SocketAddress& at) : ScriptedServer(listener_on(at)) {
        start([this] {
            std::vector<UniqueFd> held;
            while (wait_for(socket_.get())) {
                UniqueFd connection(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC));
                if (connection && testing::read_framed(connection.get())) {
                    ++queries_;
                    held.push_back(std::move(connection));
                }
            }
        });
    }

private:
    static UniqueFd listener_on(const SocketAddress& at) {
        UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_storage storage{};
        const socklen_t length = at.to_sockaddr(storage);
        if (!fd || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&storage), length) != 0 ||
            ::listen(fd.get(), kTcpQueries) != 0) {
            throw std::runtime_error("cannot listen on the upstream's port");
        }
        return fd;
    }
};

UniqueFd connected(int type, std::uint16_t port) {
    UniqueFd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
    const auto address = testing::loopback(port);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error("cannot connect to the DNS server");
    }
    return fd;
}

TEST(DnsServerStop, RuntimeEndsWhileQueriesWaitOnTheirUpstream) {
    testing::ScriptedUdpUpstream udp_upstream(testing::silence());
    const SilentTcpUpstream tcp_upstream(udp_upstream.address());
    const auto port = testing::free_tcp_port();
    const tarnwick::testing::LogCapture capture(log::Level::Info);

    auto runtime = std::make_unique<Runtime>(4);
    std::vector<UniqueFd> clients;
    {
        config::DnsConfig dns;
        dns.bind = "127.0.0.1:" + std::to_string(port);
        dns.upstreams = {udp_upstream.address().to_string()};
        dns.dashboard.enabled = false;
        dns.cache.enabled = false;
        dns.request_timeout_ms = 600'000;  // nothing gives up while the test runs
        auto service = DnsService::create(runtime->executor(), runtime->blocking_executor(), dns, {}, {}, {}, {});
        const auto budget = service.query_budget;
        const auto shutdown = make_shutdown_channel(runtime->executor());
        const auto server =
            spawn_task(runtime->executor(), "dns server", dns_server_task(service, shutdown.subscribe()));
        // Not a probe connection: that would be a query task of its own, failing.
        ASSERT_TRUE(eventually([&] {
            const auto records = capture.records();
            return std::any_of(records.begin(), records.end(), [](const tarnwick::testing::LogRecord& record) {
                return record.message.starts_with("dns server listening");
            });
        }));

        const auto udp_client = connected(SOCK_DGRAM, port);
        for (int id = 0; id < kUdpQueries; ++id) {
            const auto query = testing::with_id(testing::request(), static_cast<std::uint16_t>(id));
            ASSERT_EQ(::send(udp_client.get(), query.data(), query.size(), 0), static_cast<ssize_t>(query.size()));
        }
        const auto tcp_query = testing::request();
        const std::array<std::uint8_t, 2> length{0, static_cast<std::uint8_t>(tcp_query.size())};
        for (int i = 0; i < kTcpQueries; ++i) {
            clients.push_back(connected(SOCK_STREAM, port));
            testing::write_all(clients.back().get(), length);
            testing::write_all(clients.back().get(), tcp_query);
        }
        ASSERT_TRUE(eventually([&] {
            return udp_upstream.queries() == kUdpQueries && tcp_upstream.queries() == kTcpQueries;
        })) << "udp "
            << udp_upstream.queries() << ", tcp " << tcp_upstream.queries();
        EXPECT_EQ(budget->queries(), static_cast<std::size_t>(kUdpQueries + kTcpQueries));
        // A connection holds two places, its own descriptor and its upstream's; besides, the accept
        // loop holds those of the next connection.
        EXPECT_GE(budget->in_use(), kUdpQueries * kUdpQueryPlaces + kTcpQueries * kTcpQueryPlaces);

        shutdown.send(ShutdownMessage{});
        EXPECT_EQ(runtime->block_on(server.join()), TaskOutcome::Succeeded);
    }  // the test's own handles of the service go here, as the daemon's go before its runtime
    runtime.reset();

    for (const auto& record : capture.records()) {
        if (record.level <= log::Level::Warn) {
            ADD_FAILURE() << "logged: " << record.message;
        }
    }
}

}  // namespace
}  // namespace tarnwick::dns
