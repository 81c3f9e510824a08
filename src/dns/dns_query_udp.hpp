#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <sys/socket.h>
#include <vector>

#include "async/task_types.hpp"
#include "common/log.hpp"
#include "common/socket_address.hpp"
#include "dns/dns_service.hpp"

namespace tarnwick::dns {

struct UdpServerSocket;
class QueryDropWarning;
class QueryRoad;

// Answers a reader made ready from one receive, sent together with sendmmsg once the records of
// their roads are written. Keeps its slots from one receive to the next.
class ReadyUdpAnswers {
public:
    void add(const QueryRoad& road);
    // Sends each answer as one whole datagram, in the order added; a failed one gets the failure
    // step's warn line in `records`. Empties the list.
    void send(const UdpServerSocket& socket, log::Batch& records);

private:
    struct Answer {
        std::vector<std::uint8_t> bytes;
        sockaddr_storage address{};
        socklen_t length = 0;
        SocketAddress client;
        bool dashboard = false;
    };

    std::vector<Answer> answers_;
    std::size_t count_ = 0;
    std::vector<iovec> pieces_;
    std::vector<mmsghdr> messages_;
};

// One datagram a reader read: its answer goes into `ready` when nothing has to wait; otherwise a
// query task finishes it, holding a place of the query budget. Without a place for its client the
// datagram is dropped. Its records go into `records`, which is written before a task is spawned,
// so a task's records follow those of its start. Never throws.
void serve_udp_query(const std::shared_ptr<const DnsService>& service, const std::shared_ptr<UdpServerSocket>& socket,
                     std::span<const std::uint8_t> datagram, const SocketAddress& client, const Executor& pool,
                     QueryDropWarning& drops, log::Batch& records, ReadyUdpAnswers& ready);

}  // namespace tarnwick::dns
