// The netlink encoding of set element additions, read back attribute by attribute.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libnftnl/udata.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>

#include "netfilter/set_element_messages.hpp"
#include "networking/netlink_attributes.hpp"

namespace tarnwick::netfilter {
namespace {

using networking::attribute_payload;
using networking::FirstAttributes;

// The number is the key length in bytes: 4 for IPv4 keys, 16 for IPv6 keys.
constexpr SetShape kHash4{SetKind::Hash, 4};
constexpr SetShape kInterval4{SetKind::Interval, 4};
constexpr SetShape kInterval6{SetKind::Interval, 16};

IpAddress ip(std::string_view text) { return IpAddress::from_str(text); }

// One decoded set element. end, open and offset have defaults so expected lists can give just the
// key. The defaulted == compares all four fields, which is why the tests clear offset before
// comparing.
struct Element {
    IpAddress key;
    bool end = false;
    bool open = false;       // user data marks a range open to the top
    std::size_t offset = 0;  // of the element in its message
    friend bool operator==(const Element&, const Element&) = default;
};

// Reads the first bytes of the span as the netlink header, so the span must begin with a whole
// nlmsghdr.
const nlmsghdr& header_at(std::span<const std::uint8_t> message) {
    return *reinterpret_cast<const nlmsghdr*>(message.data());
}

// Copies the key into a zero-filled 16-byte buffer. A 4-byte key becomes IPv4 from its first four
// bytes, and a key of any other length is read as IPv6.
IpAddress address_of(std::span<const std::uint8_t> key) {
    std::array<std::uint8_t, 16> bytes{};
    std::copy(key.begin(), key.end(), bytes.begin());
    return key.size() == 4 ? IpAddress::v4({bytes[0], bytes[1], bytes[2], bytes[3]}) : IpAddress::v6(bytes);
}

// Decodes one message's NFTA_SET_ELEM_LIST_ELEMENTS nest into elements in wire order. The test
// fails if the nest is larger than kElementNestLimit or if any user data is not the open-range
// marker.
std::vector<Element> elements_in(std::span<const std::uint8_t> message) {
    std::vector<Element> found;
    // Attributes start after the 4-byte nfgenmsg that follows the netlink header.
    const FirstAttributes<NFTA_SET_ELEM_LIST_MAX> list(header_at(message), sizeof(nfgenmsg));
    const nlattr* elements = list.get(NFTA_SET_ELEM_LIST_ELEMENTS);
    // A message with no element nest decodes to an empty list.
    if (elements == nullptr) {
        return found;
    }
    EXPECT_LE(elements->nla_len, kElementNestLimit);
    networking::for_each_attribute(attribute_payload(*elements), [&](const nlattr& element) {
        const FirstAttributes<NFTA_SET_ELEM_MAX> parts(attribute_payload(element));
        // The key sits one level down, as NFTA_DATA_VALUE inside NFTA_SET_ELEM_KEY.
        const auto key =
            FirstAttributes<NFTA_DATA_MAX>(attribute_payload(*parts.get(NFTA_SET_ELEM_KEY))).bytes(NFTA_DATA_VALUE);
        // Flags arrive in network byte order. An element without NFTA_SET_ELEM_FLAGS reads as 0,
        // which means a start element.
        const auto flags = ntohl(parts.u32(NFTA_SET_ELEM_FLAGS).value_or(0));
        const auto udata = parts.bytes(NFTA_SET_ELEM_USERDATA);
        // open is true only for one exact 6-byte user data entry: type NFTNL_UDATA_SET_ELEM_FLAGS,
        // length 4, NFTNL_SET_ELEM_F_INTERVAL_OPEN in the first value byte and a zero after it.
        const bool open = udata.size() == 6 && udata[0] == NFTNL_UDATA_SET_ELEM_FLAGS && udata[1] == 4 &&
                          udata[2] == NFTNL_SET_ELEM_F_INTERVAL_OPEN && udata[3] == 0;
        EXPECT_TRUE(udata.empty() || open);
        // end is set only when the flags equal NFT_SET_ELEM_INTERVAL_END exactly. offset is the
        // distance from the start of the message to this element's attribute header.
        found.push_back({address_of(key), flags == NFT_SET_ELEM_INTERVAL_END, open,
                         static_cast<std::size_t>(reinterpret_cast<const std::uint8_t*>(&element) - message.data())});
    });
    return found;
}

// Builds for table "tw". first_seq is a local copy, so the advanced sequence counter is dropped
// here.
SetElementBatch build(std::span<const SetAddition> additions, std::uint32_t first_seq = 1) {
    return build_set_element_batch("tw", additions, first_seq);
}

// An interval set stores one address as a start element plus an end element one above it. At the
// top of the address space there is no next address, so a lone start marked open is used instead.
// Hash sets store the address as one element.
TEST(SetElementMessagesTest, IntervalSingleIsStartAndEndOneAbove) {
    struct Case {
        const char* address;
        SetShape shape;
        std::vector<Element> elements;
    };
    const Case cases[] = {
        {"0.0.0.0", kInterval4, {{ip("0.0.0.0")}, {ip("0.0.0.1"), true}}},
        {"10.1.2.255", kInterval4, {{ip("10.1.2.255")}, {ip("10.1.3.0"), true}}},
        {"255.255.255.255", kInterval4, {{ip("255.255.255.255"), false, true}}},
        {"2001:db8::ffff:ffff", kInterval6, {{ip("2001:db8::ffff:ffff")}, {ip("2001:db8::1:0:0"), true}}},
        {"::ffff:192.0.2.1", kInterval6, {{ip("::ffff:192.0.2.1")}, {ip("::ffff:192.0.2.2"), true}}},
        {"::", kInterval6, {{ip("::")}, {ip("::1"), true}}},
        {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
         kInterval6,
         {{ip("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"), false, true}}},
        {"255.255.255.255", kHash4, {{ip("255.255.255.255")}}},
        {"0.0.0.0", kHash4, {{ip("0.0.0.0")}}},
    };
    for (const auto& [address, shape, expected] : cases) {
        SCOPED_TRACE(address);
        const std::vector<SetAddition> additions = {{"s", shape, {ip(address)}}};
        const auto batch = build(additions);
        ASSERT_EQ(batch.messages.size(), 1U);
        auto elements = elements_in(batch.message(0));
        ASSERT_EQ(elements.size(), expected.size());
        // element_at maps a byte offset inside an element, at its start or 8 bytes in, back to the
        // added address. For the end element it also gives that address, not the end key.
        for (std::size_t i = 0; i < elements.size(); ++i) {
            // An extended acknowledgement blaming either element names the address.
            EXPECT_EQ(element_at(batch.message(0), elements[i].offset), ip(address));
            EXPECT_EQ(element_at(batch.message(0), elements[i].offset + 8), ip(address));
            // Offsets depend on the layout, so they are zeroed to let == compare the other fields.
            elements[i].offset = 0;
        }
        EXPECT_EQ(elements, expected);
    }
}

// Begin and end markers frame the element messages, and each frame takes the next sequence number
// from the caller's counter.
TEST(SetElementMessagesTest, BatchFramesMessagesWithUniqueSequenceNumbers) {
    const std::vector<SetAddition> additions = {
        {"dst4_1", kInterval4, {ip("192.0.2.1")}}, {"dst6_1", kInterval6, {}}, {"dst4_2", kHash4, {ip("192.0.2.1")}}};
    std::uint32_t next_seq = 40;
    const auto batch = build_set_element_batch("tw", additions, next_seq);
    // Four frames are numbered 40 through 43, which leaves the counter at 44 for the next batch.
    EXPECT_EQ(next_seq, 44U);
    ASSERT_EQ(batch.messages.size(), 2U);  // nothing for the addition without addresses
    EXPECT_EQ(batch.begin_seq, 40U);
    EXPECT_EQ(batch.messages[0].seq, 41U);
    // addition is the index of the SetAddition that each message encodes. Index 1 has no message.
    EXPECT_EQ(batch.messages[0].addition, 0U);
    EXPECT_EQ(batch.messages[1].seq, 42U);
    EXPECT_EQ(batch.messages[1].addition, 2U);

    std::vector<std::uint16_t> types;
    std::vector<std::uint32_t> seqs;
    // Walks the frames with libmnl. left counts the bytes not yet consumed.
    int left = static_cast<int>(batch.bytes.size());
    for (const auto* header = reinterpret_cast<const nlmsghdr*>(batch.bytes.data()); mnl_nlmsg_ok(header, left);
         header = mnl_nlmsg_next(header, &left)) {
        types.push_back(header->nlmsg_type);
        seqs.push_back(header->nlmsg_seq);
        const auto* family = static_cast<const nfgenmsg*>(mnl_nlmsg_get_payload(header));
        // Batch markers carry the nf_tables subsystem id in res_id, in network order.
        if (header->nlmsg_type == NFNL_MSG_BATCH_BEGIN || header->nlmsg_type == NFNL_MSG_BATCH_END) {
            EXPECT_EQ(ntohs(family->res_id), NFNL_SUBSYS_NFTABLES);
            continue;
        }
        EXPECT_EQ(family->nfgen_family, NFPROTO_INET);
        EXPECT_EQ(header->nlmsg_flags, NLM_F_REQUEST | NLM_F_CREATE | NLM_F_ACK);  // no NLM_F_EXCL
        const FirstAttributes<NFTA_SET_ELEM_LIST_MAX> list(*header, sizeof(nfgenmsg));
        // The table attribute holds "tw" with its terminating NUL.
        EXPECT_STREQ(reinterpret_cast<const char*>(list.bytes(NFTA_SET_ELEM_LIST_TABLE).data()), "tw");
    }
    // Zero left means the frames end exactly at the end of the buffer.
    EXPECT_EQ(left, 0);
    // nfnetlink types put the subsystem in the high byte and the command in the low byte.
    const std::uint16_t element_type = (NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_NEWSETELEM;
    EXPECT_EQ(types,
              (std::vector<std::uint16_t>{NFNL_MSG_BATCH_BEGIN, element_type, element_type, NFNL_MSG_BATCH_END}));
    EXPECT_EQ(seqs, (std::vector<std::uint32_t>{40, 41, 42, 43}));
}

TEST(SetElementMessagesTest, NothingToAddIsAnEmptyBatch) {
    const std::vector<SetAddition> additions = {{"dst4_1", kInterval4, {}}};
    EXPECT_TRUE(build(additions).messages.empty());
}

TEST(SetElementMessagesTest, ElementsSplitOverAsManyMessagesAsTheNestNeeds) {
    std::vector<IpAddress> addresses;
    // Addresses run from 2001:db8::0 through 2001:db8::1387, with the counter in the last two
    // bytes. None is the top address, so each one gets an end element.
    for (unsigned i = 0; i < 5000; ++i) {
        std::array<std::uint8_t, 16> octets{0x20, 0x01, 0x0d, 0xb8};
        octets[14] = static_cast<std::uint8_t>(i >> 8);
        octets[15] = static_cast<std::uint8_t>(i);
        addresses.push_back(IpAddress::v6(octets));
    }
    const std::vector<SetAddition> additions = {{"dst6_1", kInterval6, addresses}};
    const auto batch = build(additions);
    // A start and an end element take 64 bytes: 1023 addresses fill one nest.
    ASSERT_EQ(batch.messages.size(), 5U);
    std::vector<IpAddress> starts;
    for (std::size_t m = 0; m < batch.messages.size(); ++m) {
        const auto elements = elements_in(batch.message(m));
        // Four full messages carry 4 × 1023 = 4092 addresses. The last message carries the
        // remaining 908, as 1816 elements.
        EXPECT_EQ(elements.size(), m + 1 < batch.messages.size() ? 2046U : 2 * (5000U - 4 * 1023U));
        for (std::size_t i = 0; i < elements.size(); i += 2) {
            EXPECT_FALSE(elements[i].end);
            EXPECT_TRUE(elements[i + 1].end);
            starts.push_back(elements[i].key);
            // Each end element is checked in the same message as its start, and it maps back to
            // the start's address.
            EXPECT_EQ(element_at(batch.message(m), elements[i + 1].offset), elements[i].key);
        }
    }
    // The starts, read across all messages, equal the input, so address order is kept.
    EXPECT_EQ(starts, addresses);
}

TEST(SetElementMessagesTest, AddressOfAnotherKeyLengthIsRefused) {
    const std::vector<SetAddition> additions = {{"dst4_1", kInterval4, {ip("192.0.2.1"), ip("2001:db8::1")}}};
    try {
        // Encoding itself throws for an IPv6 address in a set with 4-byte keys. The error names
        // the set and the offending element, even though the first address is valid.
        static_cast<void>(build(additions));
        FAIL() << "encoded";
    } catch (const SetWriteError& error) {
        EXPECT_EQ(error.errno_value(), EINVAL);
        EXPECT_EQ(error.set(), "dst4_1");
        EXPECT_EQ(error.element(), ip("2001:db8::1"));
        EXPECT_EQ(error.inline_text(), "element 2001:db8::1 of set dst4_1: Invalid argument (os error 22)");
    }
}

TEST(SetElementMessagesTest, OffsetOutsideEveryElementNamesNone) {
    const std::vector<SetAddition> additions = {{"dst4_1", kInterval4, {ip("192.0.2.1")}}};
    const auto batch = build(additions);
    // 20 = 16-byte header + 4-byte nfgenmsg, which is the first attribute and lies outside every
    // element.
    EXPECT_EQ(element_at(batch.message(0), 20), std::nullopt);  // the set's name
    // The message size is one past its last byte.
    EXPECT_EQ(element_at(batch.message(0), batch.message(0).size()), std::nullopt);
}

TEST(SetElementMessagesTest, TraceScriptIsTheElementScriptText) {
    const std::vector<SetAddition> additions = {{"dst4_1", kInterval4, {ip("192.0.2.1"), ip("192.0.2.9")}},
                                                {"dst6_1", kInterval6, {}},
                                                {"whitelist6", kInterval6, {ip("2001:db8::1")}}};
    // There is one line per addition that has addresses, in input order. dst6_1 has none, so it
    // yields no line.
    EXPECT_EQ(build_set_additions_script("tw", additions),
              "add element inet tw dst4_1 { 192.0.2.1, 192.0.2.9 }\n"
              "add element inet tw whitelist6 { 2001:db8::1 }\n");
}

}  // namespace
}  // namespace tarnwick::netfilter
