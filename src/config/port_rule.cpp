/*
 * Reads and writes port rules of the form protocol/port or protocol/start-end. The text is trimmed
 * and lower-cased, then split at the first "/" or, lacking one, the first ":", and each port is
 * parsed and checked by parse_port. to_string always writes the form with "/", so "UDP:3478" comes
 * back as "udp/3478".
 */
#include "config/port_rule.hpp"

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/text.hpp"

namespace tarnwick::config {

std::string_view to_string(PortProtocol protocol) {
    switch (protocol) {
        case PortProtocol::Tcp: return "tcp";
        case PortProtocol::Udp: return "udp";
        case PortProtocol::Any: return "any";
    }
    // Reached only for a value outside the three enumerators, such as one cast from a raw byte.
    return "any";
}

std::uint16_t parse_port(std::string_view port_text, std::string_view rule) {
    // Each half is trimmed on its own, so "tcp/ 80 - 90" is read as 80 to 90.
    const auto port = with_context(fmt::format("invalid port in rule: {}", rule),
                                   [&] { return text::parse_unsigned<std::uint16_t>(text::trim(port_text)); });
    if (port == 0) {
        throw Error(fmt::format("port rule cannot use port 0: {}", rule));
    }
    return port;
}

PortRule PortRule::from_str(std::string_view s) {
    const std::string t = text::to_lower(text::trim(s));
    auto separator = t.find('/');
    if (separator == std::string::npos) {
        separator = t.find(':');
    }
    if (separator == std::string::npos) {
        throw Error(fmt::format("port rule must use protocol/range format, for example udp/3478-3481: {}", s));
    }
    const std::string_view protocol_text = std::string_view(t).substr(0, separator);
    const std::string_view range = std::string_view(t).substr(separator + 1);

    PortRule rule;
    if (protocol_text == "tcp") {
        rule.proto = PortProtocol::Tcp;
    } else if (protocol_text == "udp") {
        rule.proto = PortProtocol::Udp;
    } else if (protocol_text == "any" || protocol_text == "all") {
        rule.proto = PortProtocol::Any;
    } else {
        throw Error(fmt::format("port rule protocol must be tcp, udp or any: {}", s));
    }
    if (const auto dash = range.find('-'); dash != std::string_view::npos) {
        rule.start = parse_port(range.substr(0, dash), s);
        rule.end = parse_port(range.substr(dash + 1), s);
    } else {
        rule.start = rule.end = parse_port(range, s);
    }
    // Equal ends are allowed and mean one port; "tcp/90-80" is refused.
    if (rule.end < rule.start) {
        throw Error(fmt::format("port rule start must be <= end: {}", s));
    }
    return rule;
}

std::string PortRule::to_string() const {
    if (start == end) {
        return fmt::format("{}/{}", config::to_string(proto), start);
    }
    return fmt::format("{}/{}-{}", config::to_string(proto), start, end);
}

}  // namespace tarnwick::config
