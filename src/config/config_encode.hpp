#pragma once

#include <string>

#include "config/config.hpp"

namespace tarnwick::config {

// Every key of every section, always, in declaration order; absent optionals as null; addresses,
// networks and port rules in their canonical text; the slot never. Reading the text back gives the
// same tree with every slot 0.

// Throws Error when a string is not UTF-8.
std::string encode_config_yaml(const Config& config);
// Compact JSON; bytes that are not UTF-8 become U+FFFD.
std::string encode_config_json(const Config& config);

}  // namespace tarnwick::config
