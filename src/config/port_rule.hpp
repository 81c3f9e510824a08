#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwick::config {

enum class PortProtocol : std::uint8_t { Tcp, Udp, Any };

std::string_view to_string(PortProtocol protocol);

// One port or an inclusive range of ports, 1 <= start <= end.
struct PortRule {
    std::uint16_t start = 1;
    std::uint16_t end = 1;
    PortProtocol proto = PortProtocol::Any;

    // "tcp/80", "UDP:3478-3481", " all/53 ": trimmed and lower-cased before reading.
    static PortRule from_str(std::string_view s);
    // "{proto}/{start}" or "{proto}/{start}-{end}".
    std::string to_string() const;

    friend auto operator<=>(const PortRule&, const PortRule&) = default;
};

// One port of a rule: 1 to 65535; messages name the whole rule text `rule`.
std::uint16_t parse_port(std::string_view port_text, std::string_view rule);

}  // namespace tarnwick::config
