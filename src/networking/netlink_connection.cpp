#include "networking/netlink_connection.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <optional>
#include <sys/socket.h>
#include <vector>

#include "async/async_mutex.hpp"
#include "common/error.hpp"
#include "common/unique_fd.hpp"
#include "networking/netlink_socket.hpp"

namespace tarnwick::networking {

namespace asio = boost::asio;

namespace detail {

// Large enough for any dump datagram: the kernel sizes those by the largest receive buffer it
// has seen, up to 32 KiB.
constexpr std::size_t kReceiveBufferSize = 32 * 1024;

class NetlinkConnection {
public:
    NetlinkConnection(const asio::any_io_executor& executor, UniqueFd fd, std::uint32_t port_id)
        : port_id_(port_id), buffer_(kReceiveBufferSize), socket_(executor, fd.get()) {
        static_cast<void>(
            fd.release());  // the socket is the last member: nothing can fail after it took the descriptor
    }

    std::uint32_t port_id() const noexcept { return port_id_; }

    asio::awaitable<void> talk(NetlinkMessage& request, const ReplyHandler& on_message) {
        // Holding the turn means owning the socket and the sequence numbers.
        const AsyncLock turn = co_await turn_.lock();
        nlmsghdr* header = request.header();
        const std::uint32_t seq = next_seq_++;
        header->nlmsg_seq = seq;
        header->nlmsg_pid = 0;
        const bool ack_requested = (header->nlmsg_flags & NLM_F_ACK) != 0;
        send(request);
        for (;;) {
            const auto datagram = receive();
            if (!datagram) {
                co_await socket_.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable);
                continue;
            }
            if (read_reply_datagram(*datagram, port_id_, seq, ack_requested, on_message) == ReplyProgress::Finished) {
                co_return;
            }
        }
    }

private:
    void send(const NetlinkMessage& request) {
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        const auto bytes = request.bytes();
        for (;;) {
            const ssize_t sent = ::sendto(socket_.native_handle(), bytes.data(), bytes.size(), MSG_DONTWAIT,
                                          reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
            if (sent >= 0) {
                return;
            }
            if (errno != EINTR) {
                throw os_error(errno);
            }
        }
    }

    // One datagram from the kernel; empty when none is waiting. Datagrams from anyone but the
    // kernel come back as an empty span and are ignored.
    std::optional<std::span<const std::uint8_t>> receive() {
        const auto got = receive_netlink(socket_.native_handle(), buffer_, MSG_DONTWAIT);
        if (got.error == EAGAIN || got.error == EWOULDBLOCK) {
            return std::nullopt;
        }
        if (got.error != 0) {
            throw os_error(got.error);
        }
        return got.datagram;
    }

    AsyncMutex turn_;
    const std::uint32_t port_id_;
    std::uint32_t next_seq_ = 1;  // owned by whoever holds the turn
    std::vector<std::uint8_t> buffer_;
    asio::posix::stream_descriptor socket_;
};

}  // namespace detail

NetlinkHandle::NetlinkHandle(std::shared_ptr<detail::NetlinkConnection> connection)
    : connection_(std::move(connection)) {}

NetlinkHandle NetlinkHandle::open(const asio::any_io_executor& executor) {
    auto [fd, port_id] = open_netlink_socket(NETLINK_ROUTE, SOCK_NONBLOCK);
    return NetlinkHandle(std::make_shared<detail::NetlinkConnection>(executor, std::move(fd), port_id));
}

asio::awaitable<void> NetlinkHandle::talk(NetlinkMessage& request, ReplyHandler on_message) {
    const auto connection = connection_;  // alive until the answer is read, whatever the caller drops
    co_await connection->talk(request, on_message);
}

std::uint32_t NetlinkHandle::port_id() const noexcept { return connection_->port_id(); }

}  // namespace tarnwick::networking
