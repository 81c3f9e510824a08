/*
 * Answers one DNS query on an accepted TCP connection: it reads a two-byte length prefix and then
 * the body, each under the service's time limit, passes the request through a QueryRoad, and
 * writes the answer back behind its own length prefix. read_within and write_within turn a step
 * that runs out of time into an Error. answer_tcp_query chains the steps in order, and
 * handle_tcp_query wraps it so that any failure other than cancellation ends as a warning. The
 * connection is shut down and closed on either way out, and the query place stays held until the
 * coroutine ends.
 */
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "async/async_error.hpp"
#include "async/time_limit.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "dns/dns_server_socket.hpp"
#include "dns/dns_service.hpp"
#include "dns/query_budget.hpp"
#include "dns/query_road.hpp"
#include "dns/tcp_framing.hpp"

namespace tarnwick::dns {
namespace {

constexpr auto kTarget = log::target::dns;
// Largest request body taken; the prefix could announce up to 65535 bytes, but a larger announced
// length is refused before any buffer is allocated.
constexpr std::size_t kMaxTcpRequest = 4096;
using boost::asio::ip::tcp;
using Limit = std::chrono::steady_clock::duration;

// Each step gets the whole limit afresh.
Task<void> read_within(tcp::socket& socket, std::span<std::uint8_t> into, Limit limit, const char* timed_out,
                       std::string failed) {
    // with_context puts `failed` over an I/O error; a result that tests false means the limit
    // passed first, and becomes the timed-out error below.
    const auto read = co_await with_context(
        std::move(failed), within(limit, boost::asio::async_read(socket, boost::asio::buffer(into.data(), into.size()),
                                                                 boost::asio::use_awaitable)));
    if (!read) {
        throw Error(timed_out);
    }
}

Task<void> write_within(tcp::socket& socket, std::span<const std::uint8_t> bytes, Limit limit, const char* timed_out,
                        const char* failed) {
    const auto written = co_await with_context(
        failed, within(limit, boost::asio::async_write(socket, boost::asio::buffer(bytes.data(), bytes.size()),
                                                       boost::asio::use_awaitable)));
    if (!written) {
        throw Error(timed_out);
    }
}

// Error texts for each way write_framed can fail, kept apart for plain and dashboard answers so
// the warning line tells which kind failed.
struct WriteTexts {
    const char* too_long;
    const char* length_timed_out;
    const char* length_failed;
    const char* body_timed_out;
    const char* body_failed;
};

constexpr WriteTexts kAnswerTexts{"tcp dns response does not fit u16 length prefix",
                                  "tcp dns response length write timed out", "cannot write tcp dns response length",
                                  "tcp dns response write timed out", "cannot write tcp dns response"};
constexpr WriteTexts kDashboardTexts{
    "tcp dns dashboard response does not fit u16 length prefix", "tcp dns dashboard response length write timed out",
    "cannot write tcp dns dashboard response length", "tcp dns dashboard response write timed out",
    "cannot write tcp dns dashboard response"};

Task<void> write_framed(tcp::socket& socket, std::span<const std::uint8_t> answer, Limit limit,
                        const WriteTexts& texts) {
    // The two-byte prefix cannot describe a longer answer, so nothing at all is written in that
    // case.
    if (answer.size() > kLargestFramed) {
        throw Error(texts.too_long);
    }
    const auto prefix = length_prefix(answer.size());
    // Prefix and body each get the full limit, so with the default 3000 ms the whole write may
    // take up to 6000 ms.
    co_await write_within(socket, prefix, limit, texts.length_timed_out, texts.length_failed);
    co_await write_within(socket, answer, limit, texts.body_timed_out, texts.body_failed);
}

Task<void> answer_tcp_query(const DnsService& service, tcp::socket& socket, const SocketAddress& client) {
    std::array<std::uint8_t, 2> prefix{};
    co_await read_within(socket, prefix, service.timeout, "tcp dns request length timed out",
                         "cannot read tcp dns request length");
    // A zero length reads nothing and hands the road an empty request.
    const std::size_t length = prefixed_length(prefix);
    // Written at once: reading the body may take up to the time limit.
    TW_INFO(kTarget, "dns packet received proto=tcp client={} size={}", client.to_string(), length);
    // Checked before the body buffer is sized, so an announced 60000 bytes allocates nothing.
    if (length > kMaxTcpRequest) {
        throw Error(fmt::format("tcp dns request from {} is too large: {} bytes", client.to_string(), length));
    }
    std::vector<std::uint8_t> request_bytes(length);
    co_await read_within(socket, request_bytes, service.timeout, "tcp dns request read timed out",
                         "cannot read tcp dns request");

    log::Batch records;
    QueryRoad road(QueryTransport::Tcp, client);
    // A false result means the answer still has to wait; finish does that part and adds its
    // records to the same batch.
    if (!road.advance(service, request_bytes, records)) {
        // The query's record leaves before the wait.
        records.flush();
        co_await road.finish(service, records);
    }
    // Writes what finish added before the answer goes out.
    records.flush();
    co_await write_framed(socket, road.answer(), service.timeout, road.is_dashboard() ? kDashboardTexts : kAnswerTexts);
}

// One query per connection: whatever else the client sent is never read.
void close_connection(tcp::socket& socket) {
    // Errors are ignored: the socket is closed either way and nothing more is done with it.
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    socket.close(ignored);
}

}  // namespace

Task<void> DnsService::handle_tcp_query(std::shared_ptr<const DnsService> service,
                                        std::unique_ptr<TcpClientConnection> connection, SocketAddress client,
                                        QueryPlace /*held until the connection is closed*/) {
    try {
        co_await answer_tcp_query(*service, connection->socket, client);
    } catch (...) {
        // Cancellation still closes the connection and is passed on; every other failure stops
        // here, so the task never throws it.
        if (is_cancellation(std::current_exception())) {
            close_connection(connection->socket);
            throw;
        }
        TW_WARN(kTarget, "tcp dns query handling failed: {}", to_error(std::current_exception()).inline_text());
    }
    close_connection(connection->socket);
}

}  // namespace tarnwick::dns
