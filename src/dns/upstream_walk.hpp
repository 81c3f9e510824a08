#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "async/task_types.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "common/socket_address.hpp"
#include "dns/message.hpp"
#include "dns/message_rules.hpp"

namespace tarnwick::dns {

// The fail-over walk of both transports: the upstreams in order, each asked through `ask`, which
// gives the upstream's answer, nothing to move on, or throws to end the walk. A negative or empty
// answer moves on and is kept; the last one kept is the answer when no upstream gives a usable one.
// Throws `none_answered` when no upstream answered at all.
template <typename Ask>
Task<std::vector<std::uint8_t>> walk_upstreams(std::span<const SocketAddress> upstreams, const Message& request,
                                               std::string_view transport, const char* none_answered, Ask ask) {
    std::optional<std::vector<std::uint8_t>> remembered;
    for (const auto& upstream : upstreams) {
        TW_DEBUG(log::target::dns, "forwarding {} dns query to upstream={}", transport, upstream.to_string());
        auto answer = co_await ask(upstream);
        if (!answer) {
            continue;
        }
        if (should_try_next_upstream(request, *answer)) {
            TW_DEBUG(log::target::dns, "{} dns upstream returned negative/empty answer: {}", transport,
                     upstream.to_string());
            remembered = std::move(answer);
            continue;
        }
        co_return std::move(*answer);
    }
    if (remembered) {
        co_return std::move(*remembered);
    }
    throw Error(none_answered);
}

}  // namespace tarnwick::dns
