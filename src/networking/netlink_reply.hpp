#pragma once

#include <cstdint>
#include <functional>
#include <linux/netlink.h>
#include <optional>
#include <span>
#include <string>

#include "common/ip_address.hpp"

namespace tarnwick::networking {

using ReplyHandler = std::function<void(const nlmsghdr& message)>;

enum class ReplyProgress : std::uint8_t { More, Finished };

// Reads one datagram that the kernel sent to `port_id` in answer to request `seq`. Messages of
// another port or sequence are skipped: they belong to an earlier request that was given up. Each
// reply message goes to `on_message`. The answer is finished by the acknowledgement, by the end of
// a dump, or, for a request without NLM_F_ACK, by a reply that is not part of a multipart stream.
// An error reply, an error at the end of a dump, an interrupted dump and a lost reply fail with
// os_error and the kernel's errno.
ReplyProgress read_reply_datagram(std::span<const std::uint8_t> datagram, std::uint32_t port_id, std::uint32_t seq,
                                  bool ack_requested, const ReplyHandler& on_message);

// The index in an RTM_NEWLINK message.
std::optional<std::uint32_t> link_index_of(const nlmsghdr& message);
// The IFLA_IFNAME of an RTM_NEWLINK message, without its terminating NUL.
std::optional<std::string> link_name_of(const nlmsghdr& message);
// The FRA_PRIORITY of an RTM_NEWRULE message.
std::optional<std::uint32_t> rule_priority_of(const nlmsghdr& message);
// The table of an RTM_NEWROUTE message: RTA_TABLE when present, else the header's.
std::optional<std::uint32_t> route_table_of(const nlmsghdr& message);

// A policy rule belongs to a slot when its priority, mark and table all match. The table is
// FRA_TABLE when present, else the header's. The first attribute of each kind is the one compared.
struct RuleSelection {
    std::uint32_t priority = 0;
    std::uint32_t mark = 0;
    std::uint32_t table = 0;
};
bool rule_selected(const nlmsghdr& message, const RuleSelection& selection);

// A route belongs to a slot when it is a default route (destination prefix length 0) of the
// gateway's family in `table` (RTA_TABLE when present, else the header's) via `gateway`.
struct RouteSelection {
    IpAddress gateway;
    std::uint32_t table = 0;
};
bool route_selected(const nlmsghdr& message, const RouteSelection& selection);

}  // namespace tarnwick::networking
