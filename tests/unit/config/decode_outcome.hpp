/*
 * Decodes configuration text as JSON or YAML and reduces the result to one comparable string, so a
 * test table can list input and expected result side by side. outcome keeps the failure's kind,
 * path and reason but drops the position; message returns the full text with the position. Both
 * catch only ReadError.
 */
#pragma once

#include <string>

#include "config/config_decode.hpp"

namespace tarnwick::config::testing {

using document::ReadError;
using document::ReadErrorKind;

enum class Format { Json, Yaml };

inline Config decode(Format format, const std::string& text) {
    return format == Format::Json ? decode_config_json(text) : decode_config_yaml(text);
}

// "ok", or the failure's kind, path and reason without its position.
inline std::string outcome(Format format, const std::string& text) {
    try {
        decode(format, text);
        return "ok";
    } catch (const ReadError& e) {
        return std::string(e.kind() == ReadErrorKind::Syntax ? "syntax " : "data ") +
               (e.path().empty() ? "" : e.path() + ": ") + e.reason();
    }
}

// The whole message, position included.
inline std::string message(Format format, const std::string& text) {
    try {
        decode(format, text);
        return "ok";
    } catch (const ReadError& e) {
        return e.message();
    }
}

}  // namespace tarnwick::config::testing
