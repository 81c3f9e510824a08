#include "netfilter/set_element_writer.hpp"

#include <cerrno>
#include <fmt/format.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "netfilter/set_element_messages.hpp"
#include "networking/netlink_attributes.hpp"
#include "networking/netlink_socket.hpp"

namespace tarnwick::netfilter {

namespace {

// Acknowledgements are small; a reply to a get holds one set or one element.
constexpr std::size_t kReceiveBufferSize = 64 * 1024;
// What one acknowledgement takes of the socket's receive buffer at most, its packet's overhead included.
// The kernel queues every acknowledgement of a batch before sendmsg returns, so the buffer must hold
// them all.
constexpr std::size_t kAckCost = 2048;
// netlink_sendmsg refuses a datagram longer than the send buffer less this.
constexpr std::size_t kSendBufferReserve = 32;

// A read of the socket that failed: its errno (EAGAIN once the time limit passed).
struct ReadFailure {
    int error;
};

void set_option(int fd, int level, int name, int value) {
    if (::setsockopt(fd, level, name, &value, sizeof value) != 0) {
        throw os_error(errno);
    }
}

// Makes the buffer `name` hold at least `bytes`: beyond the system's maximum through `forced_name`,
// which needs CAP_NET_ADMIN (held by whoever may change the sets), else as far as that maximum allows.
void ensure_buffer(int fd, int name, int forced_name, std::size_t bytes) {
    int current = 0;
    socklen_t len = sizeof current;
    if (::getsockopt(fd, SOL_SOCKET, name, &current, &len) == 0 && current >= 0 &&
        static_cast<std::size_t>(current) >= bytes) {
        return;
    }
    const int wanted = bytes > INT32_MAX ? INT32_MAX : static_cast<int>(bytes);
    if (::setsockopt(fd, SOL_SOCKET, forced_name, &wanted, sizeof wanted) != 0) {
        static_cast<void>(::setsockopt(fd, SOL_SOCKET, name, &wanted, sizeof wanted));
    }
}

// 0, or the errno of the refusal. The kernel handles the datagram inside the call: a batch is committed
// or rolled back when it returns.
int send_datagram(int fd, std::span<const std::uint8_t> bytes) {
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    for (;;) {
        if (::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) >=
            0) {
            return 0;
        }
        if (errno != EINTR) {
            return errno;
        }
    }
}

// One datagram from the kernel; empty for one from anyone else. Throws ReadFailure.
std::span<const std::uint8_t> receive(int fd, std::vector<std::uint8_t>& buffer) {
    const auto got = networking::receive_netlink(fd, buffer, 0);
    if (got.error != 0) {
        throw ReadFailure{got.error == EWOULDBLOCK ? EAGAIN : got.error};
    }
    return got.datagram;
}

// An acknowledgement or error the kernel sent for the request `seq`.
struct Ack {
    std::uint32_t seq = 0;
    int error = 0;                      // errno, 0 for success
    std::optional<std::size_t> offset;  // of the attribute it blames, in the request
};

std::optional<Ack> ack_of(const nlmsghdr& message) {
    if (message.nlmsg_type != NLMSG_ERROR || mnl_nlmsg_get_payload_len(&message) < sizeof(nlmsgerr)) {
        return std::nullopt;
    }
    const auto* error = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(&message));
    Ack ack{.seq = error->msg.nlmsg_seq};
    if (error->error != 0) {
        ack.error = error->error < 0 && error->error > -4096 ? -error->error : EPROTO;
    }
    if ((message.nlmsg_flags & NLM_F_ACK_TLVS) != 0) {
        // Without NLM_F_CAPPED the request's payload comes back before the extended attributes.
        std::size_t skip = sizeof(nlmsgerr);
        if ((message.nlmsg_flags & NLM_F_CAPPED) == 0 && error->msg.nlmsg_len >= networking::kMessageHeaderLen) {
            skip += networking::netlink_align(error->msg.nlmsg_len - networking::kMessageHeaderLen);
        }
        const auto payload = networking::message_attributes(message, 0);
        if (skip <= payload.size()) {
            const networking::FirstAttributes<NLMSGERR_ATTR_MAX> extended(payload.subspan(skip));
            if (const auto offset = extended.u32(NLMSGERR_ATTR_OFFS)) {
                ack.offset = *offset;
            }
        }
    }
    return ack;
}

// Calls `fn` with each message of a datagram addressed to `port_id`.
template <typename Fn>
void for_each_message(std::span<const std::uint8_t> datagram, std::uint32_t port_id, Fn&& fn) {
    int left = static_cast<int>(datagram.size());
    for (const auto* message = reinterpret_cast<const nlmsghdr*>(datagram.data()); mnl_nlmsg_ok(message, left);
         message = mnl_nlmsg_next(message, &left)) {
        if (message->nlmsg_pid == port_id) {
            fn(*message);
        }
    }
}

Error read_failure_error(const ReadFailure& failure) {
    if (failure.error == EAGAIN) {
        return Error(fmt::format("no answer from the kernel within {} s", SetElementWriter::kAckTimeout.count()));
    }
    return os_error(failure.error);
}

SetWriteError unknown_outcome(const ReadFailure& failure) {
    return {read_failure_error(failure).context("unknown whether the batch took effect"), 0, std::nullopt,
            std::nullopt};
}

}  // namespace

SetWriteError::SetWriteError(Error error, int errno_value, std::optional<std::string> set,
                             std::optional<IpAddress> element)
    : Error(std::move(error)), errno_value_(errno_value), set_(std::move(set)), element_(element) {}

SetElementWriter SetElementWriter::open() {
    // No multicast group: nothing but answers to our own requests reaches the socket.
    auto [fd, port_id] = networking::open_netlink_socket(NETLINK_NETFILTER);
    // Acknowledgements without a copy of the request, and with the offset of the attribute at fault.
    set_option(fd.get(), SOL_NETLINK, NETLINK_CAP_ACK, 1);
    set_option(fd.get(), SOL_NETLINK, NETLINK_EXT_ACK, 1);
    const timeval limit{.tv_sec = kAckTimeout.count(), .tv_usec = 0};
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) {
        throw os_error(errno);
    }
    return SetElementWriter(std::move(fd), port_id);
}

void SetElementWriter::add_elements(std::string_view table, std::span<const SetAddition> additions) {
    if (!fd_) {
        throw SetWriteError(os_error(EBADF), EBADF, std::nullopt, std::nullopt);
    }
    const SetElementBatch batch = build_set_element_batch(table, additions, next_seq_);
    if (batch.messages.empty()) {
        return;
    }
    ensure_buffer(fd_.get(), SO_SNDBUF, SO_SNDBUFFORCE, batch.bytes.size() + kSendBufferReserve);
    ensure_buffer(fd_.get(), SO_RCVBUF, SO_RCVBUFFORCE, batch.messages.size() * kAckCost + kReceiveBufferSize);
    if (const int refusal = send_datagram(fd_.get(), batch.bytes)) {
        // Refused before the kernel looked at the batch.
        throw SetWriteError(os_error(refusal), refusal, std::nullopt, std::nullopt);
    }

    // Sequence numbers of the element messages run on from the first one.
    const std::uint32_t first_seq = batch.messages.front().seq;
    std::vector<std::optional<Ack>> acks(batch.messages.size());
    std::size_t waiting = acks.size();
    std::optional<Ack> refused;  // the batch as a whole
    std::vector<std::uint8_t> buffer(kReceiveBufferSize);
    try {
        while (waiting > 0 && !refused) {
            for_each_message(receive(fd_.get(), buffer), port_id_, [&](const nlmsghdr& message) {
                const auto ack = ack_of(message);
                if (!ack) {
                    return;
                }
                if (ack->seq == batch.begin_seq && ack->error != 0) {
                    refused = ack;
                    return;
                }
                const std::uint32_t index = ack->seq - first_seq;
                if (index < acks.size() && !acks[index]) {
                    acks[index] = ack;
                    --waiting;
                }
            });
        }
    } catch (const ReadFailure& failure) {
        fd_.reset();  // a late acknowledgement must not meet the next batch
        throw unknown_outcome(failure);
    }
    if (refused) {
        throw SetWriteError(os_error(refused->error), refused->error, std::nullopt, std::nullopt);
    }
    for (std::size_t index = 0; index < acks.size(); ++index) {
        const Ack& ack = *acks[index];
        if (ack.error == 0) {
            continue;
        }
        const std::string& set = additions[batch.messages[index].addition].set;
        const std::optional<IpAddress> element =
            ack.offset ? element_at(batch.message(index), *ack.offset) : std::nullopt;
        const std::string where =
            element ? fmt::format("element {} of set {}", element->to_string(), set) : fmt::format("set {}", set);
        throw SetWriteError(os_error_context(where, ack.error), ack.error, set, element);
    }
}

namespace {

// The answer to one get: its reply messages, then the acknowledgement.
struct GetAnswer {
    std::vector<std::vector<std::uint8_t>> replies;
    Ack ack;
};

GetAnswer exchange(UniqueFd& fd, std::uint32_t port_id, std::span<const std::uint8_t> request, std::uint32_t seq) {
    if (!fd) {
        throw os_error(EBADF);
    }
    if (const int refusal = send_datagram(fd.get(), request)) {
        throw os_error(refusal);
    }
    GetAnswer answer;
    std::vector<std::uint8_t> buffer(kReceiveBufferSize);
    try {
        for (bool done = false; !done;) {
            for_each_message(receive(fd.get(), buffer), port_id, [&](const nlmsghdr& message) {
                if (done || message.nlmsg_seq != seq) {
                    return;
                }
                if (const auto ack = ack_of(message)) {
                    answer.ack = *ack;
                    done = true;
                } else if (message.nlmsg_type >= NLMSG_MIN_TYPE) {
                    const auto bytes = networking::message_bytes(message);
                    answer.replies.emplace_back(bytes.begin(), bytes.end());
                }
            });
        }
    } catch (const ReadFailure& failure) {
        fd.reset();
        throw read_failure_error(failure);
    }
    return answer;
}

const nlmsghdr& header_of(const std::vector<std::uint8_t>& message) {
    return *reinterpret_cast<const nlmsghdr*>(message.data());
}

constexpr std::uint16_t nftables_type(std::uint16_t message) {
    return static_cast<std::uint16_t>((NFNL_SUBSYS_NFTABLES << 8) | message);
}

}  // namespace

std::optional<SetShape> SetElementWriter::shape(std::string_view table, std::string_view set) {
    const std::uint32_t seq = next_seq_++;
    const GetAnswer answer = exchange(fd_, port_id_, build_get_set(table, set, seq), seq);
    if (answer.ack.error == ENOENT) {
        return std::nullopt;
    }
    if (answer.ack.error != 0) {
        throw os_error(answer.ack.error);
    }
    for (const auto& reply : answer.replies) {
        if (header_of(reply).nlmsg_type == nftables_type(NFT_MSG_NEWSET)) {
            if (auto found = shape_of(header_of(reply))) {
                return found;
            }
        }
    }
    throw Error(fmt::format("the kernel's answer describes no set {}", set));
}

bool SetElementWriter::holds(std::string_view table, std::string_view set, const SetShape& shape,
                             const IpAddress& address) {
    const std::uint32_t seq = next_seq_++;
    const auto request = build_get_element(table, set, address, seq);
    const GetAnswer answer = exchange(fd_, port_id_, request, seq);
    if (answer.ack.error == ENOENT && answer.ack.offset && !element_at(request, *answer.ack.offset)) {
        // Not the element: the set or its table is missing.
        throw os_error_context(fmt::format("set {}", set), ENOENT);
    }
    if (answer.ack.error == ENOENT) {
        return false;
    }
    if (answer.ack.error != 0) {
        throw os_error(answer.ack.error);
    }
    const auto wanted = address.octets();
    const std::vector<std::uint8_t> key(wanted.begin(), wanted.end());
    for (const auto& reply : answer.replies) {
        if (header_of(reply).nlmsg_type != nftables_type(NFT_MSG_NEWSETELEM)) {
            continue;
        }
        // For an interval set the kernel answers with the start of the range that holds the address.
        for (const auto& element : elements_of(header_of(reply))) {
            if (!element.interval_end && element.key.size() == key.size() &&
                (shape.kind == SetKind::Interval ? element.key <= key : element.key == key)) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace tarnwick::netfilter
