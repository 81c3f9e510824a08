#pragma once

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "async/task_types.hpp"
#include "dns/dns_service.hpp"

namespace tarnwick::dns {

struct UdpServerSocket;
class QueryDropWarning;

// Threads that read the server's one UDP socket, each blocking in recvmmsg. The kernel wakes one
// waiting reader per datagram, and that reader answers what needs no wait itself: a cached answer
// costs no hand-over between threads. The datagrams of one receive have their records written
// in one go, then their answers sent in one go. What must wait goes to `pool` as a query task,
// and only then is a worker woken.
class UdpReaders {
public:
    UdpReaders(std::shared_ptr<const DnsService> service, std::shared_ptr<UdpServerSocket> socket, Executor pool,
               std::shared_ptr<QueryDropWarning> drops, unsigned count);
    UdpReaders(const UdpReaders&) = delete;
    UdpReaders& operator=(const UdpReaders&) = delete;
    ~UdpReaders() { stop(); }

    // Ends reading at once, also of readers that wait on a quiet socket, and returns when every
    // reader has ended. The socket stays open for the answers still to be sent.
    void stop() noexcept;

    static unsigned default_count() noexcept;

private:
    void read() noexcept;

    std::shared_ptr<const DnsService> service_;
    std::shared_ptr<UdpServerSocket> socket_;
    Executor pool_;
    std::shared_ptr<QueryDropWarning> drops_;
    std::atomic<bool> stopping_{false};
    std::vector<std::jthread> threads_;
};

}  // namespace tarnwick::dns
