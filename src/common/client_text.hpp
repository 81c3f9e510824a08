#pragma once

#include <cstddef>
#include <fmt/format.h>
#include <string_view>

#include "common/error.hpp"

namespace tarnwick::log {

// How many bytes of a value that came from a client a record shows. A request target, a rule value
// or an app name can be megabytes long, and records repeat it. Only the log cuts: an answer that
// echoes the value keeps it whole.
inline constexpr std::size_t kClientTextLimit = 1024;

// A client's value for a record: whole when it has at most kClientTextLimit bytes; otherwise its
// first bytes up to the last whole UTF-8 sequence (or stray byte) that ends within the limit, then
// "...[N bytes]" with the value's whole length. The record escapes the part it keeps afterwards, so
// no cut falls inside a sequence or an escape.
struct ClientText {
    std::string_view value;
};

constexpr ClientText client_text(std::string_view value) noexcept { return ClientText{value}; }

// An error chain whose messages may carry a client's values: each message cut as a ClientText, the
// messages joined by ": " as Error::inline_text joins them.
struct ClientChain {
    const Error& error;
};

inline ClientChain client_chain(const Error& error) noexcept { return ClientChain{error}; }

// How many leading bytes of `value` a record keeps: all of them when it is not cut.
std::size_t client_text_kept(std::string_view value);

}  // namespace tarnwick::log

template <>
struct fmt::formatter<tarnwick::log::ClientText> {
    constexpr format_parse_context::iterator parse(format_parse_context& ctx) { return ctx.begin(); }
    format_context::iterator format(const tarnwick::log::ClientText& text, format_context& ctx) const;
};

template <>
struct fmt::formatter<tarnwick::log::ClientChain> {
    constexpr format_parse_context::iterator parse(format_parse_context& ctx) { return ctx.begin(); }
    format_context::iterator format(const tarnwick::log::ClientChain& chain, format_context& ctx) const;
};
