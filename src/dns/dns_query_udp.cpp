#include "dns/dns_query_udp.hpp"

#include <cerrno>
#include <fmt/format.h>
#include <sys/socket.h>

#include "async/async_error.hpp"
#include "async/task.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "dns/dns_server_socket.hpp"
#include "dns/query_budget.hpp"
#include "dns/query_road.hpp"

namespace tarnwick::dns {
namespace {

constexpr auto kTarget = log::target::dns;

// One whole datagram through the shared socket. The synchronous send needs no strand between the
// threads that share it; an answer is never cut or marked truncated.
void send_answer(UdpServerSocket& socket, const QueryRoad& road) {
    const auto answer = road.answer();
    sockaddr_storage client{};
    const socklen_t length = road.client().to_sockaddr(client);
    ssize_t sent = 0;
    do {
        sent = ::sendto(socket.fd.get(), answer.data(), answer.size(), 0, reinterpret_cast<const sockaddr*>(&client),
                        length);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) {
        throw os_error(errno).context(fmt::format("cannot send {} to {}",
                                                  road.is_dashboard() ? "dns dashboard response" : "dns response",
                                                  road.client().to_string()));
    }
}

void warn_failed(log::Batch& records) {
    TW_BATCH_WARN(records, kTarget, "udp dns query handling failed: {}",
                  to_error(std::current_exception()).inline_text());
}

}  // namespace

Task<void> DnsService::handle_udp_query(std::shared_ptr<const DnsService> service,
                                        std::shared_ptr<UdpServerSocket> socket, QueryRoad road,
                                        QueryPlace /*held until the answer is sent*/) {
    log::Batch records;
    try {
        co_await road.finish(*service, records);
        records.flush();
        send_answer(*socket, road);
    } catch (...) {
        if (is_cancellation(std::current_exception())) {
            throw;
        }
        warn_failed(records);
    }
}

void serve_udp_query(const std::shared_ptr<const DnsService>& service, const std::shared_ptr<UdpServerSocket>& socket,
                     std::span<const std::uint8_t> datagram, const SocketAddress& client, const Executor& pool,
                     QueryDropWarning& drops) {
    log::Batch records;
    TW_BATCH_INFO(records, kTarget, "dns packet received proto=udp client={} size={}", client.to_string(),
                  datagram.size());
    QueryRoad road(QueryTransport::Udp, client);
    try {
        if (road.advance(*service, datagram, records)) {
            records.flush();
            send_answer(*socket, road);
            return;
        }
    } catch (...) {
        warn_failed(records);
        return;
    }
    // What it waits for would hold a task, and often an outbound socket, so it takes a place.
    auto place = service->query_budget->try_take(client.ip, kUdpQueryPlaces);
    records.flush();
    if (!place) {
        drops.dropped(*service->query_budget);
        return;
    }
    spawn_task(pool, "udp dns query",
               DnsService::handle_udp_query(service, socket, std::move(road), std::move(*place)));
}

}  // namespace tarnwick::dns
