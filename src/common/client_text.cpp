/*
 * Shortens client-supplied text for log records. client_text_kept decides how many leading bytes
 * to keep, and the append helper writes them with a length note; both fmt formatters use it, for
 * one value and for each message of an error chain.
 */
#include "common/client_text.hpp"

#include <algorithm>

#include "common/utf8.hpp"

namespace tarnwick::log {
namespace {

fmt::format_context::iterator append_client_text(fmt::format_context::iterator out, std::string_view value) {
    const std::size_t kept = client_text_kept(value);
    out = std::copy_n(value.data(), kept, out);
    if (kept < value.size()) {
        out = fmt::format_to(out, "...[{} bytes]", value.size());
    }
    return out;
}

}  // namespace

std::size_t client_text_kept(std::string_view value) {
    if (value.size() <= kClientTextLimit) {
        return value.size();
    }
    std::size_t kept = 0;
    std::size_t pos = 0;
    // Advances one UTF-8 sequence at a time and leaves out any sequence that ends past the limit.
    // A 3-byte sequence starting at 1022 would end at 1025, so kept stays 1022.
    while (pos < kClientTextLimit) {
        utf8::next(value, pos);
        if (pos > kClientTextLimit) {
            break;
        }
        kept = pos;
    }
    return kept;
}

}  // namespace tarnwick::log

fmt::format_context::iterator fmt::formatter<tarnwick::log::ClientText>::format(const tarnwick::log::ClientText& text,
                                                                                format_context& ctx) const {
    return tarnwick::log::append_client_text(ctx.out(), text.value);
}

fmt::format_context::iterator fmt::formatter<tarnwick::log::ClientChain>::format(
    const tarnwick::log::ClientChain& chain, format_context& ctx) const {
    auto out = ctx.out();
    bool written = false;
    for (const auto& message : chain.error.chain()) {
        if (written) {
            out = fmt::format_to(out, ": ");
        }
        // A separator is written only after some earlier message was non-empty, so leading empty
        // messages add no ": ".
        written = written || !message.empty();
        out = tarnwick::log::append_client_text(out, message);
    }
    return out;
}
