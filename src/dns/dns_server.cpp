#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>
#include <vector>

#include "async/async_error.hpp"
#include "async/runtime.hpp"
#include "async/sleep.hpp"
#include "async/task.hpp"
#include "async/tcp_listener.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "dns/asio_endpoint.hpp"
#include "dns/dns_query_udp.hpp"
#include "dns/dns_server_socket.hpp"
#include "dns/dns_service.hpp"
#include "dns/query_budget.hpp"
#include "dns/routing_updates.hpp"

namespace tarnwick::dns {
namespace {

constexpr auto kTarget = log::target::dns;
constexpr std::size_t kReceiveBuffer = 4096;
// After a failed accept (for instance out of descriptors) the accept side pauses this long, so
// the loop cannot spin; datagrams and the shutdown are served meanwhile.
constexpr auto kAcceptBackOff = std::chrono::milliseconds(100);
using boost::asio::ip::tcp;
using boost::asio::ip::udp;

// The executor under the server's own strand: query tasks must run beside each other, not on it.
Executor pool_of(const Executor& executor) {
    if (const auto* strand = executor.target<boost::asio::strand<Executor>>()) {
        return strand->get_inner_executor();
    }
    return executor;
}

std::shared_ptr<UdpServerSocket> bind_udp(const Executor& executor, const SocketAddress& bind) {
    const auto endpoint = to_endpoint<udp>(bind);
    auto server = std::make_shared<UdpServerSocket>(UdpServerSocket{udp::socket(executor)});
    boost::system::error_code code;
    server->socket.open(endpoint.protocol(), code);
    if (!code) {
        server->socket.bind(endpoint, code);
    }
    if (code) {
        throw error_from_code(code).context(fmt::format("cannot bind dns server at {}", bind.to_string()));
    }
    return server;
}

tcp::acceptor bind_tcp(const Executor& executor, const SocketAddress& bind) {
    try {
        return open_tcp_listener(executor, to_endpoint<tcp>(bind));
    } catch (const Error& e) {
        throw e.context(fmt::format("cannot bind tcp dns server at {}", bind.to_string()));
    }
}

// Ends only by cancellation.
Task<void> serve_datagrams(std::shared_ptr<const DnsService> service, std::shared_ptr<UdpServerSocket> socket,
                           Executor pool, std::shared_ptr<QueryDropWarning> drops) {
    std::array<std::uint8_t, kReceiveBuffer> buffer{};
    for (;;) {
        udp::endpoint sender;
        const auto [code, size] = co_await socket->socket.async_receive_from(
            boost::asio::buffer(buffer), sender, boost::asio::as_tuple(boost::asio::use_awaitable));
        if (is_cancellation(code)) {
            throw_error_code(code);
        }
        if (code) {
            TW_WARN(kTarget, "dns recv failed: {}", error_from_code(code).inline_text());
            continue;
        }
        serve_udp_query(service, socket, std::span<const std::uint8_t>(buffer).first(size), from_endpoint(sender), pool,
                        *drops);
    }
}

// Ends only by cancellation. A connection is accepted only with a query's places free: beyond the
// bound, clients wait in the listen queue. Its client is known only once it is accepted, so one
// that is over its share is then closed at once.
Task<void> serve_connections(std::shared_ptr<const DnsService> service, std::shared_ptr<tcp::acceptor> acceptor,
                             Executor pool, std::shared_ptr<QueryDropWarning> drops) {
    auto& budget = *service->query_budget;
    for (;;) {
        auto places = co_await budget.take_unassigned(kTcpQueryPlaces);
        auto [code, connection] =
            co_await acceptor->async_accept(pool, boost::asio::as_tuple(boost::asio::use_awaitable));
        if (is_cancellation(code)) {
            throw_error_code(code);
        }
        if (code) {
            TW_WARN(kTarget, "tcp dns accept failed: {}", error_from_code(code).inline_text());
            co_await sleep_for(kAcceptBackOff);
            continue;
        }
        boost::system::error_code ignored;
        const auto peer = connection.remote_endpoint(ignored);
        const SocketAddress client = from_endpoint(peer);
        TW_INFO(kTarget, "dns connection accepted proto=tcp client={}", client.to_string());
        auto place = budget.assign(client.ip, std::move(places));
        if (!place) {
            connection.close(ignored);
            drops->dropped(budget);
            continue;
        }
        // The answer goes out as a length write and a body write; Nagle would hold the second.
        connection.set_option(tcp::no_delay(true), ignored);
        spawn_task(pool, "tcp dns query",
                   DnsService::handle_tcp_query(
                       service, std::make_unique<TcpClientConnection>(TcpClientConnection{std::move(connection)}),
                       client, std::move(*place)));
    }
}

// Further descriptors of the one bound UDP socket, so that several workers read datagrams at once
// and each answers what it read on its own thread. The socket stays one socket:
// one address, one receive queue. A descriptor that cannot be made is simply one reader fewer.
std::vector<std::shared_ptr<UdpServerSocket>> udp_readers(const Executor& executor,
                                                          std::shared_ptr<UdpServerSocket> socket, unsigned count) {
    std::vector<std::shared_ptr<UdpServerSocket>> readers = {socket};
    const auto protocol = socket->socket.local_endpoint().protocol();
    while (readers.size() < count) {
        const int fd = ::fcntl(socket->socket.native_handle(), F_DUPFD_CLOEXEC, 0);
        if (fd < 0) {
            break;
        }
        auto reader = std::make_shared<UdpServerSocket>(UdpServerSocket{udp::socket(executor)});
        boost::system::error_code code;
        reader->socket.assign(protocol, fd, code);
        if (code) {
            ::close(fd);
            break;
        }
        readers.push_back(std::move(reader));
    }
    return readers;
}

// A reader per worker: a datagram whose answer needs no wait is answered by the worker that read it.
unsigned reader_count() { return std::max(1u, Runtime::default_worker_count()); }

// Stops the serving loops and waits until they have ended, on every way out of run().
class ServingLoops {
public:
    explicit ServingLoops(std::vector<JoinHandle> loops) : loops_(std::move(loops)) {}
    ServingLoops(const ServingLoops&) = delete;
    ServingLoops& operator=(const ServingLoops&) = delete;
    ~ServingLoops() { cancel(); }

    void cancel() const {
        for (const auto& loop : loops_) {
            loop.cancel();
        }
    }
    Task<void> stop() const {
        cancel();
        for (const auto& loop : loops_) {
            co_await loop.join();
        }
    }

private:
    std::vector<JoinHandle> loops_;
};

}  // namespace

Task<void> DnsService::run(DnsService service, ShutdownReceiver shutdown) {
    const Executor executor = co_await boost::asio::this_coro::executor;
    const Executor pool = pool_of(executor);
    auto udp_socket = bind_udp(pool, service.bind);
    auto acceptor = std::make_shared<tcp::acceptor>(bind_tcp(pool, service.bind));
    TW_INFO(kTarget, "dns server listening on udp/tcp {} with {} upstream(s)", service.bind.to_string(),
            service.upstreams.size());
    // Each loop on a strand of its own, so no event can starve another; each owns what it uses. A query task starts on
    // the thread of the loop that read it and runs there until it first waits.
    const auto shared = std::make_shared<const DnsService>(service);
    const auto drops = std::make_shared<QueryDropWarning>();
    std::vector<JoinHandle> handles;
    for (auto& reader : udp_readers(pool, std::move(udp_socket), reader_count())) {
        handles.push_back(spawn_task(pool, "dns udp receive", serve_datagrams(shared, std::move(reader), pool, drops)));
    }
    handles.push_back(spawn_task(pool, "dns tcp accept", serve_connections(shared, acceptor, pool, drops)));
    const ServingLoops loops(std::move(handles));
    co_await shutdown_requested(shutdown);
    TW_INFO(kTarget, "dns server shutdown requested");
    // The stop removes the mark table soon: answers still in flight go out without a new batch.
    service.routing->begin_shutdown();
    // The loops end before the listener closes; tasks already spawned keep their share of the UDP
    // socket and finish on their own.
    co_await loops.stop();
}

Task<void> dns_server_task(DnsService service, ShutdownReceiver shutdown) {
    try {
        co_await DnsService::run(std::move(service), std::move(shutdown));
    } catch (...) {
        const auto failure = std::current_exception();
        if (is_cancellation(failure)) {
            throw;
        }
        TW_ERROR(log::target::core, "dns service failed: {}", to_error(failure).inline_text());
    }
}

}  // namespace tarnwick::dns
