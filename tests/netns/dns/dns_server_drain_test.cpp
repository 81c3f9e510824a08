// The server's stop: queries already under way are finished before it returns.
#include <gtest/gtest.h>
#include <poll.h>

#include <array>
#include <chrono>
#include <thread>
#include <string>
#include <vector>

#include "async/runtime.hpp"
#include "async/shutdown_channel.hpp"
#include "async/task.hpp"
#include "dns/dns_service.hpp"
#include "loopback_servers.hpp"
#include "support/log_capture.hpp"

namespace tarnwick::dns {
namespace {

using testing::loopback;
using testing::port_of;

// A bound UDP socket on 127.0.0.1 that answers only when told.
struct HeldUpstream {
    HeldUpstream() : fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        const auto address = loopback(0);
        EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_of(fd.get())); }
    // Waits for a forwarded query and keeps it with its sender.
    bool received() {
        pollfd ready{fd.get(), POLLIN, 0};
        if (::poll(&ready, 1, 20'000) != 1) {
            return false;
        }
        sender_length = sizeof sender;
        const auto n = ::recvfrom(fd.get(), query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&sender),
                                  &sender_length);
        query_size = n > 0 ? static_cast<std::size_t>(n) : 0;
        return query_size > 12;
    }
    // Answers the kept query with one A record, 192.0.2.1.
    void answer() {
        std::vector<std::uint8_t> reply(query.begin(), query.begin() + static_cast<std::ptrdiff_t>(query_size));
        reply[2] = 0x81;
        reply[3] = 0x80;
        reply[7] = 1;  // one answer
        reply[11] = 0;  // no additional section (an EDNS record the forwarder added)
        reply.resize(12 + question_size());
        const std::uint8_t record[] = {0xC0, 0x0C, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x3C, 0x00, 0x04, 192, 0, 2, 1};
        reply.insert(reply.end(), std::begin(record), std::end(record));
        ::sendto(fd.get(), reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&sender), sender_length);
    }
    std::size_t question_size() const {
        std::size_t at = 12;
        while (at < query_size && query[at] != 0) {
            at += query[at] + 1u;
        }
        return at + 5 - 12;  // the root label, type and class
    }

    UniqueFd fd;
    std::array<std::uint8_t, 512> query{};
    std::size_t query_size = 0;
    sockaddr_storage sender{};
    socklen_t sender_length = 0;
};

// An A query for a.test with id 0x1234.
std::vector<std::uint8_t> query_wire() {
    return {0x12, 0x34, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
            0x01, 'a',  0x04, 't',  'e',  's',  't',  0x00, 0x00, 0x01, 0x00, 0x01};
}

class DnsServerDrain : public ::testing::Test {
protected:
    void start(std::size_t upstream_count) {
        upstreams = std::vector<HeldUpstream>(upstream_count);
        config::DnsConfig dns;
        port = testing::free_tcp_port();
        dns.bind = "127.0.0.1:" + std::to_string(port);
        dns.request_timeout_ms = 1000;
        dns.upstreams.clear();
        for (const auto& upstream : upstreams) {
            dns.upstreams.push_back(upstream.address());
        }
        dns.dashboard.enabled = false;
        server = spawn_task(runtime.executor(), "dns server",
                            DnsService::run(DnsService::create(runtime.executor(), dns, {}, {}, {}, {}),
                                            shutdown.subscribe()));
        // Both sockets are bound once TCP connections are taken.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!testing::accepts_connections(port)) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the server never listened";
            std::this_thread::yield();
        }
        const auto address = loopback(port);
        const auto query = query_wire();
        ASSERT_EQ(::sendto(client.get(), query.data(), query.size(), 0, reinterpret_cast<const sockaddr*>(&address),
                           sizeof address),
                  static_cast<ssize_t>(query.size()));
        ASSERT_TRUE(upstreams.front().received());
    }

    // What the client has received by now.
    std::vector<std::uint8_t> reply_now() const {
        std::array<std::uint8_t, 512> reply{};
        const auto got = ::recv(client.get(), reply.data(), reply.size(), MSG_DONTWAIT);
        return got > 0 ? std::vector<std::uint8_t>(reply.begin(), reply.begin() + got) : std::vector<std::uint8_t>{};
    }

    bool drain_warned() const {
        for (const auto& record : log.records()) {
            if (record.message == "dns server drain did not finish within 1000 ms: cancelling 1 query task(s)") {
                return true;
            }
        }
        return false;
    }

    Runtime runtime{2};
    const tarnwick::testing::LogCapture log{log::Level::Warn};
    ShutdownSender shutdown = make_shutdown_channel(runtime.executor());
    std::vector<HeldUpstream> upstreams;
    std::uint16_t port = 0;
    UniqueFd client{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    JoinHandle server;
};

// The stop waits for a query whose upstream answers meanwhile: the client gets that answer.
TEST_F(DnsServerDrain, AQueryUnderWayIsAnsweredBeforeTheServerReturns) {
    start(1);
    shutdown.send({});
    upstreams.front().answer();
    EXPECT_EQ(runtime.block_on(server.join()), TaskOutcome::Succeeded);
    const auto reply = reply_now();
    ASSERT_GE(reply.size(), 12u) << "no answer when the server returned";
    EXPECT_EQ(reply[0], 0x12);
    EXPECT_EQ(reply[3] & 0x0F, 0) << "NOERROR";
    EXPECT_EQ(reply[7], 1) << "the upstream's record";
    EXPECT_FALSE(drain_warned());
}

// A walk that would go on past the limit, its upstreams silent, is cancelled there: the last
// upstream is never asked (the second may be, as the first one's limit and the drain's end together).
TEST_F(DnsServerDrain, AQueryPastTheLimitIsCancelled) {
    start(3);
    shutdown.send({});
    EXPECT_EQ(runtime.block_on(server.join()), TaskOutcome::Succeeded);
    EXPECT_TRUE(drain_warned());
    pollfd last{upstreams.back().fd.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&last, 1, 0), 0) << "the last upstream was asked";
}

}  // namespace
}  // namespace tarnwick::dns
