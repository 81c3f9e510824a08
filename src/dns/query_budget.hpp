#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "async/in_flight_limit.hpp"
#include "async/task_types.hpp"
#include "common/ip_address.hpp"
#include "dns/client_shares.hpp"

namespace tarnwick::dns {

// Places a query holds while it waits: one per descriptor it keeps open. A UDP query holds its
// upstream socket (the server's socket is shared by all); a TCP query its client's connection and
// its upstream connection. A TCP answer from the cache takes both too: the places are taken
// before the connection is accepted, when nothing tells yet whether it will be forwarded.
inline constexpr std::size_t kUdpQueryPlaces = 1;
inline constexpr std::size_t kTcpQueryPlaces = 2;

class QueryPlace;

// The DNS server's share of the descriptors, held by the queries that wait (for the cache's Redis,
// the upstreams, a routing update), with its last places kept for clients other than one taking
// all (ClientShares). Thread-safe; what it gives out may outlive it.
class QueryBudget {
public:
    explicit QueryBudget(std::size_t capacity);
    QueryBudget(std::size_t capacity, ShareRules rules);
    QueryBudget(const QueryBudget&) = delete;
    QueryBudget& operator=(const QueryBudget&) = delete;

    // `places` for a query of `client`, when they are free now and its share allows: for work that
    // is dropped rather than queued (datagrams).
    std::optional<QueryPlace> try_take(const IpAddress& client, std::size_t places);
    // Waits until `places` are free and takes them for a client not known yet: an accept loop
    // holds them while it accepts, so the new connection's descriptor is already counted.
    // Cancelling the wait throws operation_aborted and takes nothing.
    Task<InFlightPermit> take_unassigned(std::size_t places);
    // Places from take_unassigned() for `client`, when its share allows; otherwise they go back.
    std::optional<QueryPlace> assign(const IpAddress& client, InFlightPermit places);

    std::size_t capacity() const noexcept { return limit_.capacity(); }
    // Snapshots for logs and tests: places taken (also unassigned ones), queries holding places.
    std::size_t in_use() const noexcept { return limit_.in_use(); }
    std::size_t queries() const noexcept;

private:
    friend class QueryPlace;
    struct Shares;

    InFlightLimit limit_;
    std::shared_ptr<Shares> shares_;
};

// One query's places in the budget, counted as its client's until it is destroyed (on any thread).
class [[nodiscard]] QueryPlace {
public:
    QueryPlace(QueryPlace&& other) noexcept = default;
    QueryPlace& operator=(QueryPlace&& other) noexcept;
    QueryPlace(const QueryPlace&) = delete;
    QueryPlace& operator=(const QueryPlace&) = delete;
    ~QueryPlace() { release(); }

    std::size_t places() const noexcept { return permit_.places(); }

private:
    friend class QueryBudget;
    QueryPlace(InFlightPermit permit, std::shared_ptr<QueryBudget::Shares> shares, const IpAddress& client) noexcept
        : permit_(std::move(permit)), shares_(std::move(shares)), client_(client) {}
    void release() noexcept;

    InFlightPermit permit_;
    std::shared_ptr<QueryBudget::Shares> shares_;
    IpAddress client_;
};

// The warn line for queries dropped for want of a place, at most once a second, so a flood cannot
// flood the log as well.
class QueryDropWarning {
public:
    void dropped(const QueryBudget& budget) noexcept;

private:
    std::atomic<std::int64_t> next_allowed_{0};  // steady clock, nanoseconds
};

}  // namespace tarnwick::dns
