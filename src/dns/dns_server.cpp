#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <fmt/format.h>
#include <sys/socket.h>
#include <vector>

#include "async/async_error.hpp"
#include "async/sleep.hpp"
#include "async/task.hpp"
#include "async/tcp_listener.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "common/unique_fd.hpp"
#include "dns/asio_endpoint.hpp"
#include "dns/dns_server_socket.hpp"
#include "dns/dns_service.hpp"
#include "dns/query_budget.hpp"
#include "dns/routing_updates.hpp"
#include "dns/udp_readers.hpp"

namespace tarnwick::dns {
namespace {

constexpr auto kTarget = log::target::dns;
using boost::asio::ip::tcp;

// The executor under the server's own strand: query tasks must run beside each other, not on it.
Executor pool_of(const Executor& executor) {
    if (const auto* strand = executor.target<boost::asio::strand<Executor>>()) {
        return strand->get_inner_executor();
    }
    return executor;
}

// Blocking: its readers wait in the receive itself. One socket, so a second server on the same
// address fails to bind.
std::shared_ptr<UdpServerSocket> bind_udp(const SocketAddress& bind) {
    sockaddr_storage address{};
    const socklen_t length = bind.to_sockaddr(address);
    UniqueFd fd(::socket(address.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        throw os_error(errno).context(fmt::format("cannot bind dns server at {}", bind.to_string()));
    }
    return std::make_shared<UdpServerSocket>(UdpServerSocket{std::move(fd)});
}

tcp::acceptor bind_tcp(const Executor& executor, const SocketAddress& bind) {
    try {
        return open_tcp_listener(executor, to_endpoint<tcp>(bind));
    } catch (const Error& e) {
        throw e.context(fmt::format("cannot bind tcp dns server at {}", bind.to_string()));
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
    auto udp_socket = bind_udp(service.bind);
    auto acceptor = std::make_shared<tcp::acceptor>(bind_tcp(pool, service.bind));
    TW_INFO(kTarget, "dns server listening on udp/tcp {} with {} upstream(s)", service.bind.to_string(),
            service.upstreams.size());
    // Datagrams are read by threads of their own, connections by a loop on a strand of its own, so
    // neither can starve the other.
    const auto shared = std::make_shared<const DnsService>(service);
    const auto drops = std::make_shared<QueryDropWarning>();
    UdpReaders readers(shared, std::move(udp_socket), pool, drops, UdpReaders::default_count());
    std::vector<JoinHandle> handles;
    handles.push_back(spawn_task(pool, "dns tcp accept", serve_connections(shared, acceptor, pool, drops)));
    const ServingLoops loops(std::move(handles));
    co_await shutdown_requested(shutdown);
    TW_INFO(kTarget, "dns server shutdown requested");
    // The stop removes the mark table soon: answers still in flight go out without a new batch.
    service.routing->begin_shutdown();
    // Reading ends before the listener closes; tasks already spawned keep their share of the UDP
    // socket and finish on their own. The readers end at once, so waiting for them here is short.
    readers.stop();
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
