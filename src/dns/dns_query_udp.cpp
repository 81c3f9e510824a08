#include "dns/dns_query_udp.hpp"

#include <boost/asio/buffer.hpp>
#include <chrono>
#include <fmt/format.h>

#include "async/async_error.hpp"
#include "async/in_flight_limit.hpp"
#include "async/task.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "dns/asio_endpoint.hpp"
#include "dns/dns_server_socket.hpp"
#include "dns/query_road.hpp"

namespace tarnwick::dns {
namespace {

constexpr auto kTarget = log::target::dns;
using boost::asio::ip::udp;

// One whole datagram through the shared socket. The synchronous send needs no strand between the
// tasks that share it; an answer is never cut or marked truncated.
void send_answer(UdpServerSocket& socket, const QueryRoad& road) {
    boost::system::error_code code;
    const auto answer = road.answer();
    socket.socket.send_to(boost::asio::buffer(answer.data(), answer.size()), to_endpoint<udp>(road.client()), 0, code);
    if (code) {
        throw error_from_code(code).context(fmt::format("cannot send {} to {}",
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
                                        InFlightPermit /*held until the answer is sent*/) {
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

void QueryDropWarning::dropped(std::size_t in_flight) noexcept {
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    auto allowed = next_allowed_.load(std::memory_order_relaxed);
    constexpr std::int64_t kInterval = std::chrono::nanoseconds(std::chrono::seconds(1)).count();
    if (now < allowed || !next_allowed_.compare_exchange_strong(allowed, now + kInterval)) {
        return;
    }
    TW_WARN(kTarget, "dns query dropped: {} query tasks in flight", in_flight);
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
    // What it waits for would hold a task, and often an outbound socket, so it takes a permit.
    auto permit = service->query_limit->try_acquire();
    records.flush();
    if (!permit) {
        drops.dropped(service->query_limit->in_use());
        return;
    }
    spawn_task(pool, "udp dns query",
               DnsService::handle_udp_query(service, socket, std::move(road), std::move(*permit)));
}

}  // namespace tarnwick::dns
