// The threads that read the server's UDP socket: they wait in the receive itself, a stop ends
// every one of them at once also when no datagram comes, and none is left once the server is
// gone, whether it ended by a shutdown message or was cancelled. A burst, read in batches, is
// answered in full, and no answer is seen before its response line. The end of reading leaves the
// socket open for the answers still to come.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <latch>
#include <memory>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <vector>

#include "async/runtime.hpp"
#include "async/shutdown_channel.hpp"
#include "async/task.hpp"
#include "common/error.hpp"
#include "dns/dns_service.hpp"
#include "dns/udp_readers.hpp"
#include "loopback_servers.hpp"
#include "scripted_upstream.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "upstream_test_support.hpp"

namespace tarnwick::dns {
namespace {

using tarnwick::testing::eventually;

using namespace std::chrono_literals;

// Far above what a passing run needs: reaching it means a reader never woke.
constexpr auto kStalled = 20s;

// The system call each reader thread of this process is in, or -1 while it runs.
std::vector<long> reader_syscalls() {
    // /proc/thread-self/.. is the task directory of this process, with one entry per thread. Only
    // threads whose name is "dns-udp" are kept.
    std::vector<long> calls;
    for (const auto& task : std::filesystem::directory_iterator("/proc/thread-self/..")) {
        // comm holds the thread's name on a single line.
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name != "dns-udp") {
            continue;
        }
        // The first field of the syscall file is the number of the call the thread is blocked in.
        // It is "running" while the thread runs, and -1 when the thread is blocked outside a call.
        std::ifstream syscall(task.path() / "syscall");
        std::string first;
        syscall >> first;
        // Both "running" and the kernel's own -1 end up as -1, which never equals SYS_recvmmsg.
        calls.push_back(first == "running" ? -1 : std::strtol(first.c_str(), nullptr, 10));
    }
    return calls;
}

// True only when exactly the default number of readers exist and each one is blocked in recvmmsg.
// That means each waits in the receive itself and not in a poll before it.
bool all_readers_wait_in_the_receive() {
    const auto calls = reader_syscalls();
    return calls.size() == UdpReaders::default_count() &&
           std::all_of(calls.begin(), calls.end(), [](long call) { return call == SYS_recvmmsg; });
}

// One configured upstream and the dashboard off. These tests need only the UDP socket and its
// reader threads, apart from the two that build their own service.
DnsService quiet_service(Runtime& runtime, std::uint16_t port) {
    config::DnsConfig dns;
    dns.bind = "127.0.0.1:" + std::to_string(port);
    dns.upstreams = {"127.0.0.1:9"};
    dns.dashboard.enabled = false;
    return DnsService::create(runtime.executor(), runtime.blocking_executor(), dns, {}, {}, {}, {});
}

// A UDP client of the server on `port` whose receive gives up after kStalled.
UniqueFd client_of(std::uint16_t port) {
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    // SO_RCVTIMEO makes a blocking recv fail after kStalled instead of hanging the test when no
    // answer comes. kStalled is taken in whole seconds for the timeval.
    const timeval limit{std::chrono::seconds(kStalled).count(), 0};
    const auto server = testing::loopback(port);
    // connect on a datagram socket fixes the peer, so send and recv need no address, and datagrams
    // from any other source are not delivered.
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0 ||
        ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) {
        throw std::runtime_error("cannot connect to the DNS server");
    }
    return fd;
}

TEST(DnsServerReaders, ShutdownWakesReadersOfAQuietSocketAndJoinsThemAll) {
    Runtime runtime(2);
    const auto shutdown = make_shutdown_channel(runtime.executor());
    // With use_future, the test thread can wait for the run with a deadline. get() rethrows
    // whatever the run ended with.
    auto done = boost::asio::co_spawn(
        runtime.executor(), DnsService::run(quiet_service(runtime, testing::free_tcp_port()), shutdown.subscribe()),
        boost::asio::use_future);
    // The stop is sent only once every reader is blocked in recvmmsg. The shutdown therefore has
    // to wake threads that no datagram will wake.
    ASSERT_TRUE(eventually(all_readers_wait_in_the_receive)) << reader_syscalls().size() << " readers";

    shutdown.send(ShutdownMessage{});
    // A reader that stays blocked keeps the run from finishing, and wait_for then reports a
    // timeout after kStalled.
    ASSERT_EQ(done.wait_for(kStalled), std::future_status::ready) << "a reader kept waiting";
    done.get();
    // Once the run has returned, no "dns-udp" thread is left in /proc, so each reader was joined.
    EXPECT_TRUE(reader_syscalls().empty());
}

TEST(DnsServerReaders, CancelledServerJoinsItsReaders) {
    Runtime runtime(2);
    const auto shutdown = make_shutdown_channel(runtime.executor());
    const auto server =
        spawn_task(runtime.executor(), "dns server",
                   DnsService::run(quiet_service(runtime, testing::free_tcp_port()), shutdown.subscribe()));
    ASSERT_TRUE(eventually(all_readers_wait_in_the_receive));
    // Cancelling instead of sending a message checks that this path also joins every reader.
    server.cancel();
    EXPECT_EQ(runtime.block_on(server.join()), TaskOutcome::Cancelled);
    EXPECT_TRUE(reader_syscalls().empty());
}

TEST(DnsServerReaders, SecondServerOnTheSameAddressFailsToBind) {
    Runtime runtime(2);
    const auto port = testing::free_tcp_port();
    const auto shutdown = make_shutdown_channel(runtime.executor());
    auto first =
        boost::asio::co_spawn(runtime.executor(), DnsService::run(quiet_service(runtime, port), shutdown.subscribe()),
                              boost::asio::use_future);
    ASSERT_TRUE(eventually(all_readers_wait_in_the_receive));
    try {
        // The second run shares the first one's shutdown channel. It fails at its UDP bind, so
        // block_on ends by throwing the Error.
        runtime.block_on(DnsService::run(quiet_service(runtime, port), shutdown.subscribe()));
        ADD_FAILURE() << "the second server bound the address too";
    } catch (const Error& error) {
        EXPECT_EQ(error.chain(),
                  (std::vector<std::string>{"cannot bind dns server at 127.0.0.1:" + std::to_string(port),
                                            "Address already in use (os error 98)"}));
    }
    // The first server still runs here, and it has to be stopped and waited for before the runtime
    // goes.
    shutdown.send(ShutdownMessage{});
    ASSERT_EQ(first.wait_for(kStalled), std::future_status::ready);
    first.get();
}

TEST(DnsServerReaders, BurstIsAnsweredInFullWithAResponseLineBeforeEachAnswer) {
    constexpr int kQueries = 64;
    // Captured at Info so that the "dns response" lines are included. The capture exists before
    // any query is answered.
    const tarnwick::testing::LogCapture capture(log::Level::Info);
    Runtime runtime(2);
    const auto port = testing::free_tcp_port();
    config::DnsConfig dns;
    dns.bind = "127.0.0.1:" + std::to_string(port);
    dns.upstreams = {"127.0.0.1:9"};
    // Each query of the burst asks for dash.test, the name configured here with 192.0.2.1.
    dns.dashboard.domain = "dash.test";
    dns.dashboard.addr = IpAddress::parse("192.0.2.1");
    const auto shutdown = make_shutdown_channel(runtime.executor());
    auto done = boost::asio::co_spawn(
        runtime.executor(),
        DnsService::run(DnsService::create(runtime.executor(), runtime.blocking_executor(), dns, {}, {}, {}, {}),
                        shutdown.subscribe()),
        boost::asio::use_future);
    ASSERT_TRUE(eventually(all_readers_wait_in_the_receive));

    const auto client = client_of(port);
    // All 64 queries are sent before any answer is read, so they wait together in the socket's
    // queue and the readers take them in batches.
    for (int id = 0; id < kQueries; ++id) {
        const auto query =
            testing::with_id(testing::query("dash.test", record_type::A), static_cast<std::uint16_t>(id));
        ASSERT_EQ(::send(client.get(), query.data(), query.size(), 0), static_cast<ssize_t>(query.size()));
    }
    const auto response_lines = [&] {
        const auto records = capture.records();
        return std::count_if(records.begin(), records.end(), [](const tarnwick::testing::LogRecord& record) {
            return record.message.starts_with("dns response proto=udp");
        });
    };
    std::array<std::uint8_t, 512> answer{};
    // By the time the n-th answer is read, at least n response lines must be logged. For example,
    // a count of 9 at the 10th answer means an answer left before its line.
    for (int received = 1; received <= kQueries; ++received) {
        // If no answer comes within kStalled, recv returns -1 and the assertion fails.
        ASSERT_GT(::recv(client.get(), answer.data(), answer.size(), 0), 0);
        ASSERT_GE(response_lines(), received) << "an answer left before its response line";
    }
    shutdown.send(ShutdownMessage{});
    ASSERT_EQ(done.wait_for(kStalled), std::future_status::ready);
    done.get();
}

TEST(DnsServerReaders, QueryWaitingOnItsUpstreamIsAnsweredAfterTheShutdown) {
    std::latch released(1);
    // The upstream's handler blocks on the latch, so it answers only after the test counts the
    // latch down. It echoes the query's id, read big-endian from the first two bytes.
    testing::ScriptedUdpUpstream upstream([&](std::span<const std::uint8_t> query) {
        released.wait();
        const auto id = static_cast<std::uint16_t>(query[0] << 8 | query[1]);
        return std::vector<testing::Datagram>{{testing::with_id(testing::a_answer("192.0.2.9"), id)}};
    });
    Runtime runtime(2);
    const auto port = testing::free_tcp_port();
    config::DnsConfig dns;
    dns.bind = "127.0.0.1:" + std::to_string(port);
    dns.upstreams = {upstream.address().to_string()};
    dns.dashboard.enabled = false;
    dns.cache.enabled = false;
    const auto shutdown = make_shutdown_channel(runtime.executor());
    auto done = boost::asio::co_spawn(
        runtime.executor(),
        DnsService::run(DnsService::create(runtime.executor(), runtime.blocking_executor(), dns, {}, {}, {}, {}),
                        shutdown.subscribe()),
        boost::asio::use_future);
    ASSERT_TRUE(eventually(all_readers_wait_in_the_receive));

    const auto client = client_of(port);
    const auto query = testing::with_id(testing::request(), 7);
    ASSERT_EQ(::send(client.get(), query.data(), query.size(), 0), static_cast<ssize_t>(query.size()));
    // The shutdown is sent only after the upstream holds the query, so that query is under way
    // when the stop comes.
    ASSERT_TRUE(eventually([&] { return upstream.queries() == 1; }));

    shutdown.send(ShutdownMessage{});
    ASSERT_EQ(done.wait_for(kStalled), std::future_status::ready);
    done.get();
    // The run has returned and every reader has been joined while the answer is still held back.
    // The latch is released only after that.
    EXPECT_TRUE(reader_syscalls().empty());
    released.count_down();
    std::array<std::uint8_t, 512> answer{};
    // Two bytes are enough to read the id. With id 7 the high byte is 0, so answer[1] alone
    // carries it.
    ASSERT_GE(::recv(client.get(), answer.data(), answer.size(), 0), 2);
    EXPECT_EQ(answer[1], 7) << "the answer carries the query's id";
}

}  // namespace
}  // namespace tarnwick::dns
