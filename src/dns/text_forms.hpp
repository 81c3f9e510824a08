#pragma once

#include <cstdint>
#include <string>

namespace tarnwick::dns {

// "A", "AAAA", ... for the listed types; "Unknown(99)" for any other code.
std::string record_type_text(std::uint16_t type);

// "IN", "CH", "HS", "NONE", "ANY"; "Unknown(7)" for any other code.
std::string record_class_text(std::uint16_t klass);

// The 12-bit response code: "NoError", "ServFail", "BADCOOKIE", ...; "Unknown(11)" for any other code.
std::string response_code_text(std::uint16_t code);

}  // namespace tarnwick::dns
