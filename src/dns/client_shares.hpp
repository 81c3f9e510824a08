#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <unordered_map>
#include <vector>

#include "common/ip_address.hpp"

namespace tarnwick::dns {

// How the query budget is kept open to every client. The budget's places are first come, first
// served until fewer than `reserve` would be left free; from then on a client gets no place that
// would make it hold more than `share` while the budget is crowded: while another client holds
// places, or has asked for one within `window`. A client alone (on a host, every query comes from
// the host's own stub resolver at one address) may still take the whole budget.
struct ShareRules {
    std::size_t reserve = 0;
    std::size_t share = 0;
    std::chrono::steady_clock::duration window{};

    // An eighth of the capacity (at least 4 places, two TCP queries) kept back; a client holding
    // up to a quarter of that (at least 2) still counts as small; 30 s of memory for other clients.
    static ShareRules for_capacity(std::size_t capacity) noexcept;
};

// The places each client holds, keyed by its address (not its port: a stub resolver asks from a
// new port each time), and who asked last. A client has an entry only while it holds places, so
// the map is never larger than the budget. Not thread-safe: the budget holds it under its lock.
class ClientShares {
public:
    using Clock = std::chrono::steady_clock;

    explicit ClientShares(ShareRules rules);

    // Whether `client`, asking at `now` for `places` more that would leave `left` places of the
    // budget free, may have them; if so they count as its own, as one query, until give_back().
    // Every call counts as the client asking, granted or not.
    bool admit(const IpAddress& client, std::size_t places, std::size_t left, Clock::time_point now);
    // The places of one admitted query, given back.
    void give_back(const IpAddress& client, std::size_t places) noexcept;

    std::size_t held_by(const IpAddress& client) const noexcept;
    std::size_t clients() const noexcept { return held_.size(); }
    std::size_t queries() const noexcept { return queries_; }
    const ShareRules& rules() const noexcept { return rules_; }

private:
    struct Hash {
        std::size_t operator()(const IpAddress& address) const noexcept;
    };
    using Held = std::unordered_map<IpAddress, std::size_t, Hash>;
    struct Ask {
        IpAddress client;
        Clock::time_point at;
    };

    bool crowded_for(const IpAddress& client, bool holds, Clock::time_point now) const noexcept;
    void note_ask(const IpAddress& client, Clock::time_point now) noexcept;
    void add_client(const IpAddress& client, std::size_t places);

    ShareRules rules_;
    Held held_;
    // Nodes of entries that went, reused for the next client, so that a client's first query does
    // not allocate. Reserved up front and never grown: giving back cannot fail.
    std::vector<Held::node_type> spare_;
    std::size_t queries_ = 0;
    // The last asker, and the last one before it that was another client: the latest ask of
    // anyone but a given client is one of the two.
    std::optional<Ask> latest_;
    std::optional<Ask> latest_other_;
};

}  // namespace tarnwick::dns
