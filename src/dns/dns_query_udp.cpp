/*
 * Handles DNS queries that arrive over the shared blocking UDP socket. serve_udp_query takes one
 * received datagram, logs it and advances a QueryRoad. A ready answer is queued in
 * ReadyUdpAnswers, whose send pushes the queue out in batches with sendmmsg. A road that must wait
 * takes a query-budget place and is finished by a spawned handle_udp_query, which sends with
 * sendto. Failures other than cancellation become warn lines in a log batch instead of exceptions.
 */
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

// The error text names a dashboard answer or a plain one, and the client it was meant for.
Error send_failure(int errno_value, bool dashboard, const SocketAddress& client) {
    return os_error(errno_value)
        .context(fmt::format("cannot send {} to {}", dashboard ? "dns dashboard response" : "dns response",
                             client.to_string()));
}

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
        throw send_failure(errno, road.is_dashboard(), road.client());
    }
}

void warn_failed(log::Batch& records, const Error& failure) {
    TW_BATCH_WARN(records, kTarget, "udp dns query handling failed: {}", failure.inline_text());
}

}  // namespace

Task<void> DnsService::handle_udp_query(std::shared_ptr<const DnsService> service,
                                        std::shared_ptr<UdpServerSocket> socket, QueryRoad road,
                                        QueryPlace /*held until the answer is sent*/) {
    log::Batch records;
    try {
        co_await road.finish(*service, records);
        // The query's records are written before the send, so a send failure's warning comes after
        // them.
        records.flush();
        send_answer(*socket, road);
    } catch (...) {
        if (is_cancellation(std::current_exception())) {
            throw;
        }
        warn_failed(records, to_error(std::current_exception()));
    }
}

void ReadyUdpAnswers::add(const QueryRoad& road) {
    // A slot is added only when every existing one is in use; after a receive with three answers,
    // the next with two reuses two slots without allocating.
    if (count_ == answers_.size()) {
        answers_.emplace_back();
    }
    auto& answer = answers_[count_++];
    const auto bytes = road.answer();
    // assign keeps the slot's capacity from earlier answers.
    answer.bytes.assign(bytes.begin(), bytes.end());
    answer.length = road.client().to_sockaddr(answer.address);
    answer.client = road.client();
    answer.dashboard = road.is_dashboard();
}

void ReadyUdpAnswers::send(const UdpServerSocket& socket, log::Batch& records) {
    // Each message points into answers_[i] and pieces_[i]; none of these vectors is resized until
    // sending ends, so the pointers stay valid.
    pieces_.resize(count_);
    messages_.resize(count_);
    for (std::size_t i = 0; i < count_; ++i) {
        auto& answer = answers_[i];
        pieces_[i] = {answer.bytes.data(), answer.bytes.size()};
        messages_[i] = {};
        messages_[i].msg_hdr.msg_name = &answer.address;
        messages_[i].msg_hdr.msg_namelen = answer.length;
        messages_[i].msg_hdr.msg_iov = &pieces_[i];
        messages_[i].msg_hdr.msg_iovlen = 1;
    }
    // sendmmsg stops at the first answer it cannot send: that one fails alone and the rest go on.
    std::size_t next = 0;
    while (next < count_) {
        // Sends from `next` onward; the result is how many messages left.
        const int sent = ::sendmmsg(socket.fd.get(), messages_.data() + next, static_cast<unsigned>(count_ - next), 0);
        if (sent > 0) {
            next += static_cast<std::size_t>(sent);
        } else if (errno != EINTR) {
            warn_failed(records, send_failure(errno, answers_[next].dashboard, answers_[next].client));
            ++next;
        }
    }
    // Only the count is reset; the slots stay for the next receive.
    count_ = 0;
}

void serve_udp_query(const std::shared_ptr<const DnsService>& service, const std::shared_ptr<UdpServerSocket>& socket,
                     std::span<const std::uint8_t> datagram, const SocketAddress& client, const Executor& pool,
                     QueryDropWarning& drops, log::Batch& records, ReadyUdpAnswers& ready) {
    TW_BATCH_INFO(records, kTarget, "dns packet received proto=udp client={} size={}", client.to_string(),
                  datagram.size());
    QueryRoad road(QueryTransport::Udp, client);
    try {
        // A true result means the answer needs no waiting and joins the batch for sendmmsg.
        if (road.advance(*service, datagram, records)) {
            ready.add(road);
            return;
        }
    } catch (...) {
        warn_failed(records, to_error(std::current_exception()));
        return;
    }
    // What it waits for would hold a task, and often an outbound socket, so it takes a place.
    auto place = service->query_budget->try_take(client.ip, kUdpQueryPlaces);
    records.flush();
    // Without a place the datagram goes unanswered and the drop is counted against the budget.
    if (!place) {
        drops.dropped(*service->query_budget);
        return;
    }
    spawn_task(pool, "udp dns query",
               DnsService::handle_udp_query(service, socket, std::move(road), std::move(*place)));
}

}  // namespace tarnwick::dns
