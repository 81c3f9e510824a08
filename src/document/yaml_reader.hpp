#pragma once

#include <string_view>

#include "document/document.hpp"

namespace tarnwick::document {

// Reads a YAML text that holds exactly one document into a Document. No document fails with "EOF
// while parsing a value", a second one with "deserializing from YAML containing more than one
// document is not supported" (raised after the first was decoded). Scalars keep whether they were
// plain: only plain `true` and `false` are booleans, only plain -?(0|[1-9][0-9]*) integers; `~`, `null`
// and an empty value are null. Aliases point at their anchored node, so nothing is expanded. A quoted
// scalar that is never closed ("illegal EOF in scalar") and a last key without a colon ("could not
// find expected ':'") are refused, though yaml-cpp 0.7 takes them in. Never throws on bad input:
// failures are kept in the Document and raised by the decoder.
Document read_yaml(std::string_view text);

}  // namespace tarnwick::document
