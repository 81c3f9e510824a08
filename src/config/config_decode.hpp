#pragma once

#include <string_view>

#include "config/config.hpp"
#include "document/decoder.hpp"
#include "document/document.hpp"

namespace tarnwick::config {

// A Config from a document's root, every slot 0. Throws ReadError.
Config decode_config(const document::Document& document);
// The same from a value inside a larger document.
Config read_config(document::Decoder& decoder, document::NodeId id);

// Read and decode in one step. Throws ReadError (kind, reason, path, position), whose message is the
// whole text, such as "apps[0]: missing field `command` at line 3 column 5".
Config decode_config_yaml(std::string_view text);
Config decode_config_json(std::string_view text);

}  // namespace tarnwick::config
