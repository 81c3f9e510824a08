/*
 * Reads rtnetlink answers and picks facts out of single reply messages. read_reply_datagram walks
 * one datagram, keeps only messages for this port and sequence number, turns kernel errors into
 * os_error and reports whether the answer is finished; the connection calls it once per datagram
 * until it returns Finished. The selectors check a message's type and length through family_header
 * before reading its family header and attributes.
 */
#include "networking/netlink_reply.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <libmnl/libmnl.h>
#include <linux/fib_rules.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include "common/error.hpp"
#include "networking/netlink_attributes.hpp"
#include "networking/netlink_message.hpp"

namespace tarnwick::networking {

namespace {

template <typename Header>
const Header* family_header(const nlmsghdr& message, std::uint16_t type) {
    // Any failing check returns null, so a short or foreign message counts as no match rather than
    // being read past its end.
    if (message.nlmsg_type != type || message.nlmsg_len < NLMSG_HDRLEN ||
        mnl_nlmsg_get_payload_len(&message) < sizeof(Header)) {
        return nullptr;
    }
    return static_cast<const Header*>(mnl_nlmsg_get_payload(&message));
}

// The errno of an error code the kernel sent (negative), kept in range.
int kernel_errno(int code) { return code < 0 && code > -4096 ? -code : EPROTO; }

}  // namespace

ReplyProgress read_reply_datagram(std::span<const std::uint8_t> datagram, std::uint32_t port_id, std::uint32_t seq,
                                  bool ack_requested, const ReplyHandler& on_message) {
    // An int because libmnl counts the remaining bytes in one; a datagram fits, as the receive
    // buffer is 32 KiB.
    int left = static_cast<int>(datagram.size());
    const auto* message = reinterpret_cast<const nlmsghdr*>(datagram.data());
    // mnl_nlmsg_ok stops at a header that is too short or claims more bytes than remain, so a
    // truncated tail ends the walk.
    for (; mnl_nlmsg_ok(message, left); message = mnl_nlmsg_next(message, &left)) {
        if (message->nlmsg_pid != port_id || message->nlmsg_seq != seq) {
            continue;
        }
        // The kernel's tables changed during the dump, so the answer may be inconsistent; it is
        // reported as EINTR.
        if ((message->nlmsg_flags & NLM_F_DUMP_INTR) != 0) {
            throw os_error(EINTR);
        }
        const std::size_t payload_len = mnl_nlmsg_get_payload_len(message);
        switch (message->nlmsg_type) {
            case NLMSG_NOOP: continue;
            case NLMSG_ERROR: {
                if (payload_len < sizeof(nlmsgerr)) {
                    throw os_error(EBADMSG);
                }
                const auto* error = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(message));
                // A code of 0 is the acknowledgement asked for with NLM_F_ACK, and ends the
                // answer.
                if (error->error == 0) {
                    return ReplyProgress::Finished;
                }
                // A code of -17 is thrown as errno 17; anything outside -4095..-1 becomes EPROTO.
                throw os_error(kernel_errno(error->error));
            }
            case NLMSG_DONE: {
                // A DONE without a code counts as success; a negative code, such as -22, is thrown
                // as errno 22.
                int code = 0;
                if (payload_len >= sizeof code) {
                    std::memcpy(&code, mnl_nlmsg_get_payload(message), sizeof code);
                }
                if (code < 0) {
                    throw os_error(kernel_errno(code));
                }
                return ReplyProgress::Finished;
            }
            case NLMSG_OVERRUN: throw os_error(ENOSPC);
            default: break;
        }
        if (message->nlmsg_type < NLMSG_MIN_TYPE) {
            continue;
        }
        if (on_message) {
            on_message(*message);
        }
        // With no acknowledgement pending, a single-part reply such as build_get_link's is the
        // whole answer; multi-part dumps run on until NLMSG_DONE.
        if (!ack_requested && (message->nlmsg_flags & NLM_F_MULTI) == 0) {
            return ReplyProgress::Finished;
        }
    }
    // Nothing in this datagram ended the answer, so the caller waits for the next one.
    return ReplyProgress::More;
}

std::optional<std::uint32_t> link_index_of(const nlmsghdr& message) {
    const auto* link = family_header<ifinfomsg>(message, RTM_NEWLINK);
    if (link == nullptr) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(link->ifi_index);
}

bool rule_selected(const nlmsghdr& message, const RuleSelection& selection) {
    const auto* rule = family_header<fib_rule_hdr>(message, RTM_NEWRULE);
    if (rule == nullptr) {
        return false;
    }
    const FirstAttributes<FRA_MAX> attributes(message, sizeof(fib_rule_hdr));
    const auto table =
        attributes.has(FRA_TABLE) ? attributes.u32(FRA_TABLE) : std::optional<std::uint32_t>(rule->table);
    return attributes.u32(FRA_PRIORITY) == selection.priority && attributes.u32(FRA_FWMARK) == selection.mark &&
           table == selection.table;
}

bool route_selected(const nlmsghdr& message, const RouteSelection& selection) {
    const auto* route = family_header<rtmsg>(message, RTM_NEWROUTE);
    const int family = selection.gateway.is_v4() ? AF_INET : AF_INET6;
    // Only default routes (destination length 0) of the gateway's family qualify.
    if (route == nullptr || route->rtm_family != family || route->rtm_dst_len != 0) {
        return false;
    }
    const FirstAttributes<RTA_MAX> attributes(message, sizeof(rtmsg));
    const auto table =
        attributes.has(RTA_TABLE) ? attributes.u32(RTA_TABLE) : std::optional<std::uint32_t>(route->rtm_table);
    const auto gateway = attributes.bytes(RTA_GATEWAY);
    const auto wanted = selection.gateway.octets();
    // The four-iterator std::equal also compares lengths, so a 4-byte gateway never matches a
    // 16-byte one.
    return table == selection.table && attributes.has(RTA_GATEWAY) &&
           std::equal(gateway.begin(), gateway.end(), wanted.begin(), wanted.end());
}

}  // namespace tarnwick::networking
