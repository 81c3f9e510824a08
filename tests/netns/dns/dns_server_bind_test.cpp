// The server's start: what a socket that cannot be bound gives, and the server task's record of it;
// and how a TCP query task ends when it is cancelled.
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "async/runtime.hpp"
#include "async/shutdown_channel.hpp"
#include "async/task.hpp"
#include "common/error.hpp"
#include "dns/dns_server_socket.hpp"
#include "dns/dns_service.hpp"
#include "dns/query_budget.hpp"
#include "loopback_servers.hpp"
#include "support/log_capture.hpp"

namespace tarnwick::dns {
namespace {

// A socket of `type` holding 127.0.0.1:port.
UniqueFd occupy(int type, std::uint16_t port) {
    // SOCK_CLOEXEC keeps the descriptor out of any child process. The returned UniqueFd holds the
    // port for as long as the caller keeps it.
    UniqueFd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
    const auto address = testing::loopback(port);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // Only a stream socket is put into listening. A bound datagram socket already holds the
    // address, so the server's own bind of the same type fails.
    if (type == SOCK_STREAM) {
        ::listen(fd.get(), 1);
    }
    return fd;
}

DnsService service_on(Runtime& runtime, std::uint16_t port) {
    config::DnsConfig dns;
    dns.bind = "127.0.0.1:" + std::to_string(port);
    dns.upstreams = {"127.0.0.1:9"};
    dns.dashboard.enabled = false;
    return DnsService::create(runtime.executor(), runtime.blocking_executor(), dns, {}, {}, {}, {});
}

// Runs the service to its end and returns the chain of the Error it throws, outermost context
// first. A run that returns normally gives {"no failure"}, which matches no expected chain, so the
// test fails instead of passing.
std::vector<std::string> run_failure(Runtime& runtime, const DnsService& service) {
    const auto shutdown = make_shutdown_channel(runtime.executor());
    try {
        runtime.block_on(DnsService::run(service, shutdown.subscribe()));
    } catch (const Error& error) {
        return error.chain();
    }
    return {"no failure"};
}

TEST(DnsServerBind, UdpPortTaken) {
    Runtime runtime(1);
    const auto port = testing::free_tcp_port();
    // A UDP socket already holds the port, so the server's UDP bind fails and the chain carries
    // the plain "dns server" context.
    const auto taken = occupy(SOCK_DGRAM, port);
    EXPECT_EQ(run_failure(runtime, service_on(runtime, port)),
              (std::vector<std::string>{"cannot bind dns server at 127.0.0.1:" + std::to_string(port),
                                        "Address already in use (os error 98)"}));
}

TEST(DnsServerBind, TcpPortTakenAndTheServerTaskRecordsIt) {
    Runtime runtime(1);
    const auto port = testing::free_tcp_port();
    // Only TCP is taken here. The UDP bind succeeds, the TCP bind fails, and the chain carries the
    // "tcp dns server" context instead.
    const auto taken = occupy(SOCK_STREAM, port);
    const auto service = service_on(runtime, port);
    EXPECT_EQ(run_failure(runtime, service),
              (std::vector<std::string>{"cannot bind tcp dns server at 127.0.0.1:" + std::to_string(port),
                                        "Address already in use (os error 98)"}));
    // The UDP socket bound before was closed again: the port is free for UDP.
    const auto udp_again = occupy(SOCK_DGRAM, port);

    // Collects the records logged while it lives, so the failed bind above adds nothing to what is
    // checked below.
    tarnwick::testing::LogCapture log;
    const auto shutdown = make_shutdown_channel(runtime.executor());
    // udp_again now holds the UDP port, so this run fails at its UDP bind. dns_server_task does
    // not throw the Error: it logs the chain as one error record, with the parts joined by ": ".
    runtime.block_on(dns_server_task(service_on(runtime, port + 0), shutdown.subscribe()));
    const auto records = log.records();
    // ASSERT rather than EXPECT, because records[0] below would read past the end if nothing was
    // logged.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0],
              (tarnwick::testing::LogRecord{log::Level::Error, "tarnwick_core",
                                            "dns service failed: cannot bind dns server at 127.0.0.1:" +
                                                std::to_string(port) + ": Address already in use (os error 98)"}));
}

// Cancelled while its client sends nothing, a connection's task ends as cancelled, not as a failed
// read with a context and a warning, and the client sees the connection closed.
TEST(DnsTcpQuery, CancelledWhileTheClientIsSilentEndsAsCancelled) {
    using boost::asio::ip::tcp;
    Runtime runtime(1);
    // The service is never run here, so its bind address is never taken. The connection comes from
    // the test's own acceptor instead.
    const auto service = std::make_shared<const DnsService>(service_on(runtime, testing::free_tcp_port()));
    // Port 0 lets the kernel pick a free port, which is read back through local_endpoint.
    tcp::acceptor acceptor(runtime.executor(), tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const auto address = testing::loopback(acceptor.local_endpoint().port());
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // This synchronous accept returns the connection that the connect above has already queued.
    auto connection = std::make_unique<TcpClientConnection>(TcpClientConnection{acceptor.accept()});
    auto place = service->query_budget->try_take(IpAddress::from_str("127.0.0.1"), kTcpQueryPlaces);
    ASSERT_TRUE(place);

    // Only warnings and worse are captured, and the loop below fails the test on each one.
    const tarnwick::testing::LogCapture log(log::Level::Warn);
    const auto task =
        spawn_task(runtime.executor(), "tcp dns query",
                   DnsService::handle_tcp_query(service, std::move(connection), SocketAddress::from_str("127.0.0.1:1"),
                                                std::move(*place)));
    // The client has sent nothing, so the task cannot have read a query when it is cancelled.
    task.cancel();
    EXPECT_EQ(runtime.block_on(task.join()), TaskOutcome::Cancelled);
    for (const auto& record : log.records()) {
        ADD_FAILURE() << "logged: " << record.message;
    }
    // recv returns 0 only on an orderly end of stream, which shows that the task's end closed the
    // server side of the connection.
    char byte = 0;
    EXPECT_EQ(::recv(client.get(), &byte, 1, 0), 0) << "the connection is closed";
}

}  // namespace
}  // namespace tarnwick::dns
