#include "dns/udp_readers.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <pthread.h>
#include <span>
#include <sys/socket.h>

#include "common/error.hpp"
#include "common/log.hpp"
#include "common/socket_address.hpp"
#include "dns/dns_query_udp.hpp"
#include "dns/dns_server_socket.hpp"

namespace tarnwick::dns {
namespace {

constexpr auto kTarget = log::target::dns;
// A longer datagram is cut to this by the receive.
constexpr std::size_t kReceiveBuffer = 4096;
// Datagrams taken per receive when several are queued; one when the socket is quiet.
constexpr unsigned kBatch = 16;
// Beyond a few readers more threads only wait on the same queue.
constexpr unsigned kMostReaders = 4;

// One reader's receive buffers, refilled by each recvmmsg.
struct Batch {
    std::array<std::array<std::uint8_t, kReceiveBuffer>, kBatch> buffers{};
    std::array<sockaddr_storage, kBatch> senders{};
    std::array<iovec, kBatch> pieces{};
    std::array<mmsghdr, kBatch> messages{};

    Batch() {
        for (unsigned i = 0; i < kBatch; ++i) {
            pieces[i] = {buffers[i].data(), buffers[i].size()};
            messages[i].msg_hdr.msg_iov = &pieces[i];
            messages[i].msg_hdr.msg_iovlen = 1;
            messages[i].msg_hdr.msg_name = &senders[i];
        }
    }
    // The kernel shortens each name length to the sender's.
    void rearm() {
        for (auto& message : messages) {
            message.msg_hdr.msg_namelen = sizeof(sockaddr_storage);
        }
    }
};

}  // namespace

UdpReaders::UdpReaders(std::shared_ptr<const DnsService> service, std::shared_ptr<UdpServerSocket> socket,
                       Executor pool, std::shared_ptr<QueryDropWarning> drops, unsigned count)
    : service_(std::move(service)), socket_(std::move(socket)), pool_(std::move(pool)), drops_(std::move(drops)) {
    try {
        threads_.reserve(std::max(1u, count));
        while (threads_.size() < std::max(1u, count)) {
            threads_.emplace_back([this] { read(); });
            ::pthread_setname_np(threads_.back().native_handle(), "dns-udp");
        }
    } catch (...) {
        stop();
        throw;
    }
}

unsigned UdpReaders::default_count() noexcept {
    return std::clamp(std::thread::hardware_concurrency() / 2, 1u, kMostReaders);
}

void UdpReaders::stop() noexcept {
    if (!stopping_.exchange(true)) {
        // Ends the receive of every reader waiting on the socket, and makes every later one return
        // at once; sending is unaffected. It also reports ENOTCONN for an unconnected socket.
        ::shutdown(socket_->fd.get(), SHUT_RD);
    }
    for (auto& thread : threads_) {
        if (thread.joinable()) {
            thread.join();
        }
    }
}

void UdpReaders::read() noexcept {
    const auto batch = std::make_unique<Batch>();
    ReadyUdpAnswers ready;
    while (!stopping_.load(std::memory_order_acquire)) {
        log::Batch records;
        batch->rearm();
        const int count = ::recvmmsg(socket_->fd.get(), batch->messages.data(), kBatch, MSG_WAITFORONE, nullptr);
        if (stopping_.load(std::memory_order_acquire)) {
            return;
        }
        if (count < 0) {
            if (errno != EINTR) {
                TW_WARN(kTarget, "dns recv failed: {}", os_error(errno).inline_text());
            }
            continue;
        }
        for (std::size_t i = 0; i < static_cast<std::size_t>(count); ++i) {
            const auto& message = batch->messages[i];
            const auto client = SocketAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&batch->senders[i]),
                                                             message.msg_hdr.msg_namelen);
            serve_udp_query(service_, socket_, std::span<const std::uint8_t>(batch->buffers[i]).first(message.msg_len),
                            client, pool_, *drops_, records, ready);
        }
        // The records of a road go out before its answer; a failed send's line goes out next.
        records.flush();
        ready.send(*socket_, records);
    }
}

}  // namespace tarnwick::dns
