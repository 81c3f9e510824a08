#pragma once

// What the forwarding tests share: one request, answers told apart by their address, and a run of
// the forwarding on a runtime of its own with the time it took.

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "async/runtime.hpp"
#include "common/socket_address.hpp"
#include "dns/message.hpp"
#include "dns/upstream_forwarding.hpp"
#include "support/log_capture.hpp"
#include "unit/dns/dns_fixtures.hpp"

namespace tarnwick::dns::testing {

enum class Transport { Udp, Tcp };

inline const char* transport_name(Transport transport) { return transport == Transport::Udp ? "udp" : "tcp"; }

inline constexpr const char* kName = "www.example.test";

// Every test that takes the default request sends exactly these bytes, so SERVFAIL answers built
// from this request compare equal across tests.
inline std::vector<std::uint8_t> request() { return query(kName, record_type::A); }

inline std::vector<std::uint8_t> a_answer(std::string_view address) {
    return answer(kName, record_type::A, response_code::NoError, {a_record(kName, address)});
}
inline std::vector<std::uint8_t> nxdomain() { return answer(kName, record_type::A, response_code::NXDomain, {}); }
inline std::vector<std::uint8_t> empty_answer() { return answer(kName, record_type::A, response_code::NoError, {}); }

// A usable answer of exactly `size` bytes: an A record, then an additional record filling the rest.
inline std::vector<std::uint8_t> answer_of_size(std::size_t size, std::string_view address = "192.0.2.40") {
    // The question and the A answer come first; their encoded size is measured before any padding
    // is added.
    Layout layout{.header = {.id = 0x1234, .qr = true, .rd = true, .ra = true},
                  .questions = {{kName, record_type::A}},
                  .answers = {a_record(kName, address)}};
    // For size 4096, base is the size of the header, question and A record, and the TXT data gets
    // 4096 - base - 11 bytes. The size must be at least base + 11.
    const std::size_t base = encode(layout).size();
    // 1 byte for the root name, 2 for the type, 2 for the class, 4 for the TTL and 2 for the data
    // length add up to 11.
    constexpr std::size_t kRecordOverhead = 11;  // root owner name, type, class, TTL, data length
    layout.additionals.push_back(
        {".", record_type::TXT, std::vector<std::uint8_t>(size - base - kRecordOverhead, 'x')});
    return encode(layout);
}

// Overwrites the DNS id in bytes 0 and 1, high byte first, and changes nothing else. The message
// must hold at least two bytes.
inline std::vector<std::uint8_t> with_id(std::vector<std::uint8_t> message, std::uint16_t id) {
    message[0] = static_cast<std::uint8_t>(id >> 8);
    message[1] = static_cast<std::uint8_t>(id);
    return message;
}

struct Forwarded {
    std::vector<std::uint8_t> answer;
    std::chrono::steady_clock::duration elapsed;
};

// The client's answer from resolve_*_via_upstreams.
inline Forwarded forward(Transport transport, const std::vector<SocketAddress>& upstreams,
                         std::chrono::milliseconds timeout, const std::vector<std::uint8_t>& bytes = request()) {
    // A new runtime for each call, so one test's leftover tasks or sockets cannot delay another's
    // walk.
    Runtime runtime(2);
    const Message parsed = Message::parse(bytes);
    // The clock starts before block_on, so elapsed covers the whole walk, including any waits on
    // upstreams that timed out.
    const auto start = std::chrono::steady_clock::now();
    auto answer =
        runtime.block_on(transport == Transport::Udp ? resolve_udp_via_upstreams(upstreams, timeout, parsed, bytes)
                                                     : resolve_tcp_via_upstreams(upstreams, timeout, parsed, bytes));
    return {std::move(answer), std::chrono::steady_clock::now() - start};
}

// Keeps only records of the dns target at exactly this level, in the order they were logged.
// Records at other levels or from other targets are dropped.
inline std::vector<std::string> messages_at(const tarnwick::testing::LogCapture& capture, log::Level level) {
    std::vector<std::string> out;
    for (const auto& record : capture.records()) {
        if (record.level == level && record.target == log::target::dns) {
            out.push_back(record.message);
        }
    }
    return out;
}

// True only for an exact, whole-message match at that level. A prefix or a substring does not
// count.
inline bool logged(const tarnwick::testing::LogCapture& capture, log::Level level, const std::string& message) {
    const auto messages = messages_at(capture, level);
    return std::find(messages.begin(), messages.end(), message) != messages.end();
}

}  // namespace tarnwick::dns::testing
