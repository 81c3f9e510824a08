// Reading the kernel's answers: when an answer ends, which errors it carries, and which dumped rules
// and routes belong to a slot.
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <linux/fib_rules.h>
#include <linux/rtnetlink.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <vector>

#include "common/error.hpp"
#include "networking/netlink_reply.hpp"

namespace tarnwick::networking {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Port and sequence number that read() passes to read_reply_datagram; messages built with another
// port or an older or newer sequence count as answers to someone else, as the skipping cases show.
constexpr std::uint32_t kPort = 4242;
constexpr std::uint32_t kSeq = 7;

// Writes netlink messages the way the kernel lays them out.
class MessageWriter {
public:
    // Starts a new message at the end of the buffer: start_ records its offset, a zero length is
    // written as a placeholder, then type, flags, sequence and port, 16 bytes in all. The header,
    // error and attr calls that follow extend this same message until the next message() call.
    MessageWriter& message(std::uint16_t type, std::uint16_t flags = 0, std::uint32_t seq = kSeq,
                           std::uint32_t port = kPort) {
        start_ = bytes_.size();
        append_u32(0);
        append_u16(type);
        append_u16(flags);
        append_u32(seq);
        append_u32(port);
        return finish();
    }
    // Appends the raw bytes of any plain value as the message payload, such as ifinfomsg (16
    // bytes), rtmsg, fib_rule_hdr or nlmsgerr. An int works too: header(0) after NLMSG_DONE is a
    // clean end of a dump, and header(-90) carries an errno.
    template <typename T>
    MessageWriter& header(const T& value) {
        const auto* raw = reinterpret_cast<const std::uint8_t*>(&value);
        bytes_.insert(bytes_.end(), raw, raw + sizeof value);
        // Padding to a multiple of 4 keeps the first attribute that follows on the boundary where
        // netlink parsers look for it.
        pad();
        // Every builder step ends in finish(), so the length field always covers everything
        // appended so far and a chain can stop after any call.
        return finish();
    }
    // Only the code of the nlmsgerr is set and the echoed request header stays zero: 0 is an
    // acknowledgement, and a negative errno such as -19 is expected to surface as "No such device
    // (os error 19)".
    MessageWriter& error(int code) {
        nlmsgerr error{};
        error.error = code;
        return header(error);
    }
    // The attribute length counts the 4-byte attribute header plus the payload, without padding.
    // For example, name_bytes("twh6") gives 5 bytes, so the length is 9 and the padding grows it
    // to 12. "twh7" without a NUL gives a length of 8 and no padding.
    MessageWriter& attr(std::uint16_t type, Bytes payload) {
        append_u16(static_cast<std::uint16_t>(4 + payload.size()));
        append_u16(type);
        bytes_.insert(bytes_.end(), payload.begin(), payload.end());
        pad();
        return finish();
    }
    // The value is copied in host byte order into a 4-byte payload. A payload of another size,
    // such as the 2-byte mark in the rule cases, is a separate case the readers must refuse.
    MessageWriter& attr_u32(std::uint16_t type, std::uint32_t value) {
        Bytes payload(4);
        std::memcpy(payload.data(), &value, 4);
        return attr(type, payload);
    }
    // The payload is the address's octets as IpAddress gives them, so its length follows the
    // address family. "A gateway of the other length" relies on this when it puts an IPv6 gateway
    // on an IPv4 route.
    MessageWriter& attr_ip(std::uint16_t type, const char* text) {
        const auto address = IpAddress::from_str(text);
        const auto octets = address.octets();
        return attr(type, Bytes(octets.begin(), octets.end()));
    }

    // All messages built so far, back to back, form one datagram for read_reply_datagram.
    const Bytes& bytes() const { return bytes_; }
    // Views the buffer's start as the first message's header. The reference points into bytes_, so
    // the writer must outlive its use; the tests use it within the same full expression, or keep
    // the writer in a case array.
    const nlmsghdr& first() const { return *reinterpret_cast<const nlmsghdr*>(bytes_.data()); }

private:
    // Bytes are written low byte first.
    void append_u16(std::uint16_t value) {
        bytes_.insert(bytes_.end(), {std::uint8_t(value), std::uint8_t(value >> 8)});
    }
    void append_u32(std::uint32_t value) {
        append_u16(static_cast<std::uint16_t>(value));
        append_u16(static_cast<std::uint16_t>(value >> 16));
    }
    // Rounds the size up to a multiple of 4: 9 becomes (9+3)&~3 = 12, and 12 stays 12.
    void pad() { bytes_.resize((bytes_.size() + 3) & ~std::size_t{3}); }
    // Stamps the byte count from start_ to the end into the current message's first four bytes.
    // For example, message() alone gives 16, and a following ifinfomsg header gives 32.
    MessageWriter& finish() {
        const auto len = static_cast<std::uint32_t>(bytes_.size() - start_);
        std::memcpy(bytes_.data() + start_, &len, 4);
        return *this;
    }

    // bytes_ holds every message written so far; start_ is the offset of the one whose length
    // finish() keeps updated.
    Bytes bytes_;
    std::size_t start_ = 0;
};

// Only the interface index is set; link_index_of reads it back.
ifinfomsg link_header(int index) {
    ifinfomsg link{};
    link.ifi_index = index;
    return link;
}

// rtm_table has only 8 bits, so tables such as 1006 need an RTA_TABLE attribute. The readers fall
// back to this field when the attribute is absent.
rtmsg route_header(std::uint8_t family, std::uint8_t dst_len, std::uint8_t table) {
    rtmsg route{};
    route.rtm_family = family;
    route.rtm_dst_len = dst_len;
    route.rtm_table = table;
    route.rtm_type = RTN_UNICAST;
    return route;
}

// IPv4 rule that jumps to a table; like rtm_table, its table field has only 8 bits, and FRA_TABLE
// carries larger values.
fib_rule_hdr rule_header(std::uint8_t table) {
    fib_rule_hdr rule{};
    rule.family = AF_INET;
    rule.table = table;
    rule.action = FR_ACT_TO_TBL;
    return rule;
}

// Holds either the progress returned or the inline text of the Error thrown, plus how many
// messages the callback received before returning or throwing.
struct Outcome {
    std::optional<ReplyProgress> progress;
    std::string error;
    int delivered = 0;
};

// Only Error is caught, so the progress stays empty exactly when an Error ends the read. Any other
// exception escapes and fails the test.
Outcome read(const Bytes& datagram, bool ack_requested) {
    Outcome outcome;
    try {
        outcome.progress =
            read_reply_datagram(datagram, kPort, kSeq, ack_requested, [&](const nlmsghdr&) { ++outcome.delivered; });
    } catch (const Error& error) {
        outcome.error = error.inline_text();
    }
    return outcome;
}

// One row per datagram: the expected progress is nullopt whenever an error text is expected.
struct DatagramCase {
    const char* name;
    Bytes datagram;
    bool ack_requested;
    std::optional<ReplyProgress> progress;
    std::string error;
    int delivered;
};

// The cases cover the ways a read can end. An ack, NLMSG_DONE, or a reply without NLM_F_MULTI when
// no ack was asked gives Finished. Multipart data, waiting for an ack, foreign or cut messages
// give More. A negative errno, overrun, interrupted dump or short error payload throws. The
// delivered count shows that error, done and noop messages never reach the callback.
TEST(NetlinkReplyTest, EndsAnswersAndKeepsTheKernelsErrno) {
    // Short names keep the case table readable.
    const auto F = ReplyProgress::Finished;
    const auto M = ReplyProgress::More;
    const DatagramCase cases[] = {
        {"ack", MessageWriter().message(NLMSG_ERROR).error(0).bytes(), true, F, "", 0},
        {"error", MessageWriter().message(NLMSG_ERROR).error(-19).bytes(), true, std::nullopt,
         "No such device (os error 19)", 0},
        {"error without ack", MessageWriter().message(NLMSG_ERROR).error(-17).bytes(), false, std::nullopt,
         "File exists (os error 17)", 0},
        {"answers of earlier requests and other ports are skipped",
         MessageWriter()
             .message(NLMSG_ERROR, 0, kSeq - 1)
             .error(-1)
             .message(NLMSG_ERROR, 0, kSeq, kPort + 1)
             .error(-1)
             .message(NLMSG_ERROR)
             .error(0)
             .bytes(),
         true, F, "", 0},
        {"only foreign messages", MessageWriter().message(NLMSG_ERROR, 0, kSeq + 1).error(-1).bytes(), true, M, "", 0},
        {"single reply without ack ends the answer",
         MessageWriter()
             .message(RTM_NEWLINK)
             .header(link_header(3))
             .message(RTM_NEWLINK)
             .header(link_header(4))
             .bytes(),
         false, F, "", 1},
        {"single reply with ack waits for the ack", MessageWriter().message(RTM_NEWLINK).header(link_header(3)).bytes(),
         true, M, "", 1},
        {"multipart goes on",
         MessageWriter()
             .message(RTM_NEWROUTE, NLM_F_MULTI)
             .header(route_header(AF_INET, 0, 254))
             .message(RTM_NEWROUTE, NLM_F_MULTI)
             .header(route_header(AF_INET, 8, 254))
             .bytes(),
         false, M, "", 2},
        {"done ends a dump",
         MessageWriter()
             .message(RTM_NEWROUTE, NLM_F_MULTI)
             .header(route_header(AF_INET, 0, 254))
             .message(NLMSG_DONE, NLM_F_MULTI)
             .header(0)
             .bytes(),
         false, F, "", 1},
        {"done with an error",
         MessageWriter()
             .message(RTM_NEWROUTE, NLM_F_MULTI)
             .header(route_header(AF_INET, 0, 254))
             .message(NLMSG_DONE, NLM_F_MULTI)
             .header(-90)
             .bytes(),
         false, std::nullopt, "Message too long (os error 90)", 1},
        {"interrupted dump",
         MessageWriter()
             .message(RTM_NEWROUTE, NLM_F_MULTI)
             .header(route_header(AF_INET, 0, 254))
             .message(RTM_NEWROUTE, NLM_F_MULTI | NLM_F_DUMP_INTR)
             .header(route_header(AF_INET, 0, 254))
             .bytes(),
         false, std::nullopt, "Interrupted system call (os error 4)", 1},
        {"error too short", MessageWriter().message(NLMSG_ERROR).header(std::uint16_t{0}).bytes(), true, std::nullopt,
         "Bad message (os error 74)", 0},
        {"noop is skipped", MessageWriter().message(NLMSG_NOOP).message(NLMSG_ERROR).error(0).bytes(), true, F, "", 0},
        {"overrun", MessageWriter().message(NLMSG_OVERRUN).bytes(), false, std::nullopt,
         "No space left on device (os error 28)", 0},
        {"cut datagram",
         [] {
             // The datagram is cut by one byte, so the only message's declared length runs past
             // the data. The expected More with no error and nothing delivered shows that a
             // truncated trailing message is dropped, not parsed.
             Bytes bytes = MessageWriter().message(NLMSG_ERROR).error(0).bytes();
             bytes.resize(bytes.size() - 1);
             return bytes;
         }(),
         true, M, "", 0},
    };
    // SCOPED_TRACE labels any failure with the case name, since all cases share one test.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto outcome = read(c.datagram, c.ack_requested);
        EXPECT_EQ(outcome.progress, c.progress);
        EXPECT_EQ(outcome.error, c.error);
        EXPECT_EQ(outcome.delivered, c.delivered);
    }
}

// The index comes only from an RTM_NEWLINK carrying an ifinfomsg. The same payload under
// RTM_NEWADDR, or a bare 16-byte RTM_NEWLINK, gives nullopt instead of a read past the message.
TEST(NetlinkReplyTest, LinkIndexComesFromNewLinkOnly) {
    EXPECT_EQ(link_index_of(MessageWriter().message(RTM_NEWLINK).header(link_header(9)).first()), 9u);
    EXPECT_EQ(link_index_of(MessageWriter().message(RTM_NEWADDR).header(link_header(9)).first()), std::nullopt);
    EXPECT_EQ(link_index_of(MessageWriter().message(RTM_NEWLINK).first()), std::nullopt);
}

Bytes name_bytes(const std::string& name) {
    Bytes bytes(name.begin(), name.end());
    bytes.push_back(0);
    return bytes;
}

// What a scan for the daemon's objects reads of each dumped message, from its own kind only.
TEST(NetlinkReplyTest, ReadsLinkNamesRulePrioritiesAndRouteTables) {
    // A fresh writer per call gives each expectation its own message.
    const auto link = [] { return MessageWriter().message(RTM_NEWLINK, NLM_F_MULTI).header(link_header(4)); };
    // The name is found behind another attribute, and the NUL is not part of the result.
    EXPECT_EQ(link_name_of(link().attr_u32(IFLA_MTU, 1500).attr(IFLA_IFNAME, name_bytes("twh6")).first()), "twh6");
    EXPECT_EQ(link_name_of(link().attr(IFLA_IFNAME, {'t', 'w', 'h', '7'}).first()), "twh7");
    EXPECT_EQ(link_name_of(link().attr_u32(IFLA_MTU, 1500).first()), std::nullopt);
    EXPECT_EQ(
        link_name_of(
            MessageWriter().message(RTM_NEWADDR).header(link_header(4)).attr(IFLA_IFNAME, name_bytes("twh6")).first()),
        std::nullopt);

    // The header table 252 and FRA_TABLE 1006 differ on purpose: the priority comes only from
    // FRA_PRIORITY. The same attributes under RTM_NEWROUTE give nullopt.
    const auto rule = [] { return MessageWriter().message(RTM_NEWRULE, NLM_F_MULTI).header(rule_header(252)); };
    EXPECT_EQ(rule_priority_of(rule().attr_u32(FRA_TABLE, 1006).attr_u32(FRA_PRIORITY, 10006).first()), 10006u);
    EXPECT_EQ(rule_priority_of(rule().attr_u32(FRA_TABLE, 1006).first()), std::nullopt);
    EXPECT_EQ(rule_priority_of(
                  MessageWriter().message(RTM_NEWROUTE).header(rule_header(252)).attr_u32(FRA_PRIORITY, 10006).first()),
              std::nullopt);

    const auto route = [](std::uint8_t table) {
        return MessageWriter().message(RTM_NEWROUTE, NLM_F_MULTI).header(route_header(AF_INET, 0, table));
    };
    // RTA_TABLE overrides the header's RT_TABLE_COMPAT; without the attribute the 8-bit header
    // table is returned, and a message of another kind gives nullopt.
    EXPECT_EQ(route_table_of(route(RT_TABLE_COMPAT).attr_u32(RTA_TABLE, 1006).first()), 1006u);
    EXPECT_EQ(route_table_of(route(RT_TABLE_MAIN).first()), std::uint32_t{RT_TABLE_MAIN});
    EXPECT_EQ(route_table_of(MessageWriter().message(RTM_NEWRULE).header(route_header(AF_INET, 0, 7)).first()),
              std::nullopt);
}

// A rule is the slot's only if its priority, mark and table all match these values.
constexpr RuleSelection kSlot3Rule{.priority = 10003, .mark = 4099, .table = 1003};

TEST(NetlinkReplyTest, SelectsTheSlotsRules) {
    struct Case {
        const char* name;
        MessageWriter message;
        bool selected;
    };
    // The default header table RT_TABLE_COMPAT stands for a table too large for the header, so
    // FRA_TABLE decides.
    const auto rule = [](std::uint8_t header_table = RT_TABLE_COMPAT) {
        return MessageWriter().message(RTM_NEWRULE, NLM_F_MULTI).header(rule_header(header_table));
    };
    // Only the first attribute of each type counts, so a later duplicate priority neither rescues
    // nor spoils a rule. A mark that is not 4 bytes is no mark. A header table of 200 is compared
    // against 1003 and fails.
    const Case cases[] = {
        {"all three", rule().attr_u32(FRA_TABLE, 1003).attr_u32(FRA_PRIORITY, 10003).attr_u32(FRA_FWMARK, 4099), true},
        {"another table", rule().attr_u32(FRA_TABLE, 1004).attr_u32(FRA_PRIORITY, 10003).attr_u32(FRA_FWMARK, 4099),
         false},
        {"another mark", rule().attr_u32(FRA_TABLE, 1003).attr_u32(FRA_PRIORITY, 10003).attr_u32(FRA_FWMARK, 4100),
         false},
        {"another priority", rule().attr_u32(FRA_TABLE, 1003).attr_u32(FRA_PRIORITY, 10004).attr_u32(FRA_FWMARK, 4099),
         false},
        {"no mark", rule().attr_u32(FRA_TABLE, 1003).attr_u32(FRA_PRIORITY, 10003), false},
        {"no priority", rule().attr_u32(FRA_TABLE, 1003).attr_u32(FRA_FWMARK, 4099), false},
        {"the first priority counts",
         rule()
             .attr_u32(FRA_TABLE, 1003)
             .attr_u32(FRA_PRIORITY, 10003)
             .attr_u32(FRA_PRIORITY, 5)
             .attr_u32(FRA_FWMARK, 4099),
         true},
        {"a later priority does not",
         rule()
             .attr_u32(FRA_TABLE, 1003)
             .attr_u32(FRA_PRIORITY, 5)
             .attr_u32(FRA_PRIORITY, 10003)
             .attr_u32(FRA_FWMARK, 4099),
         false},
        {"a short mark", rule().attr_u32(FRA_TABLE, 1003).attr_u32(FRA_PRIORITY, 10003).attr(FRA_FWMARK, {0x03, 0x10}),
         false},
        {"header table without FRA_TABLE", rule(200).attr_u32(FRA_PRIORITY, 10003).attr_u32(FRA_FWMARK, 4099), false},
        {"FRA_TABLE wins over the header",
         rule(235).attr_u32(FRA_TABLE, 1003).attr_u32(FRA_PRIORITY, 10003).attr_u32(FRA_FWMARK, 4099), true},
        {"not a rule",
         MessageWriter()
             .message(RTM_NEWROUTE)
             .header(rule_header(252))
             .attr_u32(FRA_TABLE, 1003)
             .attr_u32(FRA_PRIORITY, 10003)
             .attr_u32(FRA_FWMARK, 4099),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rule_selected(c.message.first(), kSlot3Rule), c.selected);
    }
    // The header's table counts when FRA_TABLE is absent.
    EXPECT_TRUE(rule_selected(rule(200).attr_u32(FRA_PRIORITY, 10003).attr_u32(FRA_FWMARK, 4099).first(),
                              RuleSelection{.priority = 10003, .mark = 4099, .table = 200}));
}

TEST(NetlinkReplyTest, SelectsTheSlotsRoutes) {
    // A route is selected only if it is a default route (dst_len 0), of the gateway's family, in
    // the selection's table, and its first RTA_GATEWAY equals the gateway.
    const RouteSelection v4{.gateway = IpAddress::from_str("10.200.3.2"), .table = 1003};
    const RouteSelection v6{.gateway = IpAddress::from_str("fd00:c7:3::2"), .table = 1003};
    struct Case {
        const char* name;
        MessageWriter message;
        const RouteSelection* selection;
        bool selected;
    };
    // As with rules, RT_TABLE_COMPAT in the header leaves the table to RTA_TABLE; "main table" has
    // no attribute, so its table is RT_TABLE_MAIN and does not match 1003.
    const auto route = [](std::uint8_t family, std::uint8_t dst_len = 0, std::uint8_t table = RT_TABLE_COMPAT) {
        return MessageWriter().message(RTM_NEWROUTE, NLM_F_MULTI).header(route_header(family, dst_len, table));
    };
    const Case cases[] = {
        {"ipv4", route(AF_INET).attr_u32(RTA_TABLE, 1003).attr_u32(RTA_OIF, 5).attr_ip(RTA_GATEWAY, "10.200.3.2"), &v4,
         true},
        {"ipv6", route(AF_INET6).attr_u32(RTA_TABLE, 1003).attr_ip(RTA_GATEWAY, "fd00:c7:3::2"), &v6, true},
        {"another gateway", route(AF_INET).attr_u32(RTA_TABLE, 1003).attr_ip(RTA_GATEWAY, "10.200.3.9"), &v4, false},
        {"no gateway", route(AF_INET).attr_u32(RTA_TABLE, 1003).attr_u32(RTA_OIF, 5), &v4, false},
        {"not a default route", route(AF_INET, 24).attr_u32(RTA_TABLE, 1003).attr_ip(RTA_GATEWAY, "10.200.3.2"), &v4,
         false},
        {"another table", route(AF_INET).attr_u32(RTA_TABLE, 1004).attr_ip(RTA_GATEWAY, "10.200.3.2"), &v4, false},
        {"main table", route(AF_INET, 0, RT_TABLE_MAIN).attr_ip(RTA_GATEWAY, "10.200.3.2"), &v4, false},
        {"another family", route(AF_INET6).attr_u32(RTA_TABLE, 1003).attr_ip(RTA_GATEWAY, "fd00:c7:3::2"), &v4, false},
        {"the first gateway counts",
         route(AF_INET).attr_u32(RTA_TABLE, 1003).attr_ip(RTA_GATEWAY, "10.200.3.9").attr_ip(RTA_GATEWAY, "10.200.3.2"),
         &v4, false},
        {"a gateway of the other length", route(AF_INET).attr_u32(RTA_TABLE, 1003).attr_ip(RTA_GATEWAY, "fd00:c7:3::2"),
         &v4, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(route_selected(c.message.first(), *c.selection), c.selected);
    }
    // With no RTA_TABLE, the header's table 100 is what gets compared.
    const RouteSelection header_table{.gateway = IpAddress::from_str("10.200.3.2"), .table = 100};
    EXPECT_TRUE(route_selected(route(AF_INET, 0, 100).attr_ip(RTA_GATEWAY, "10.200.3.2").first(), header_table));
}

}  // namespace
}  // namespace tarnwick::networking
