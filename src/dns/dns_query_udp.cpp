#include <boost/asio/buffer.hpp>
#include <fmt/format.h>

#include "async/async_error.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "dns/asio_endpoint.hpp"
#include "dns/dns_query_answer.hpp"
#include "dns/dns_server_socket.hpp"
#include "dns/dns_service.hpp"
#include "dns/message_rules.hpp"

namespace tarnwick::dns {
namespace {

constexpr auto kTarget = log::target::dns;
using boost::asio::ip::udp;

// One whole datagram through the shared socket. The synchronous send needs no strand between the
// tasks that share it; an answer is never cut or marked truncated.
void send_datagram(UdpServerSocket& socket, std::span<const std::uint8_t> bytes, const SocketAddress& client,
                   std::string_view what) {
    boost::system::error_code code;
    socket.socket.send_to(boost::asio::buffer(bytes.data(), bytes.size()), to_endpoint<udp>(client), 0, code);
    if (code) {
        throw error_from_code(code).context(fmt::format("cannot send {} to {}", what, client.to_string()));
    }
}

Message parse_request(std::span<const std::uint8_t> bytes, const SocketAddress& client) {
    ParseError failure;
    if (auto request = Message::try_parse(bytes, &failure)) {
        return std::move(*request);
    }
    throw Error(std::vector<std::string>{
        fmt::format("invalid UDP DNS request from {} size={}", client.to_string(), bytes.size()), failure.to_string()});
}

Task<void> answer_udp_query(const DnsService& service, UdpServerSocket& socket,
                            std::span<const std::uint8_t> request_bytes, const SocketAddress& client) {
    const Message request = parse_request(request_bytes, client);
    const DnsQueryLog query_log = dns_query_log(request);
    TW_INFO(kTarget, "dns query proto=udp client={} name={} type={}", client.to_string(), query_log.name,
            query_log.record_type);

    if (auto dashboard = service.dashboard_response(request)) {
        log_dns_response("udp", client, query_log, dashboard->log);
        send_datagram(socket, dashboard->bytes, client, "dns dashboard response");
        co_return;
    }

    const QueryAnswer answer = co_await cached_or_forwarded(service, QueryTransport::Udp, request, request_bytes);
    auto inspection = DnsService::inspect_response(request, answer.bytes, answer.cache_hit);
    co_await service.apply_dns_resolution_before_response(std::move(inspection.resolution), inspection.log);
    log_dns_response("udp", client, query_log, inspection.log);
    send_datagram(socket, answer.bytes, client, "dns response");
}

}  // namespace

Task<void> DnsService::handle_udp_query(DnsService service, std::shared_ptr<UdpServerSocket> socket,
                                        std::vector<std::uint8_t> request, SocketAddress client) {
    try {
        co_await answer_udp_query(service, *socket, request, client);
    } catch (...) {
        TW_WARN(kTarget, "udp dns query handling failed: {}", to_error(std::current_exception()).inline_text());
    }
}

}  // namespace tarnwick::dns
