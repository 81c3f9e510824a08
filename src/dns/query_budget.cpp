/*
 * Bounds the DNS server's in-flight descriptors and each client's share of them. Places are first
 * taken from a counting InFlightLimit, then admitted for a client by ClientShares under a lock.
 * Admitted places are wrapped in a QueryPlace, which gives back both the client's count and the
 * places when it is released. Shares sit behind a shared_ptr, so a QueryPlace can outlive the
 * budget. QueryDropWarning rate-limits the drop warning with one atomic deadline.
 */
#include "dns/query_budget.hpp"

#include <chrono>
#include <ctime>

#include "async/lock_guarded.hpp"
#include "common/log.hpp"

namespace tarnwick::dns {

namespace {

// The shares' window is tens of seconds: the coarse clock's few milliseconds are precise enough,
// and reading it costs a fraction of the fine one on every query that waits.
ClientShares::Clock::time_point coarse_now() noexcept {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return ClientShares::Clock::time_point(std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec));
}

}  // namespace

struct QueryBudget::Shares {
    explicit Shares(ShareRules rules) : shares(rules) {}
    LockGuarded<ClientShares> shares;
};

QueryBudget::QueryBudget(std::size_t capacity) : QueryBudget(capacity, ShareRules::for_capacity(capacity)) {}

QueryBudget::QueryBudget(std::size_t capacity, ShareRules rules)
    : limit_(capacity), shares_(std::make_shared<Shares>(rules)) {}

// Stops at the first place that is not free. Places already joined are held only by the local
// `taken`.
std::optional<QueryPlace> QueryBudget::try_take(const IpAddress& client, std::size_t places) {
    InFlightPermit taken;
    for (std::size_t count = 0; count < places; ++count) {
        auto permit = limit_.try_acquire();
        if (!permit) {
            return std::nullopt;
        }
        taken.join(std::move(*permit));
    }
    return assign(client, std::move(taken));
}

// Places are awaited one at a time, so a taker of two may hold the first while it waits for the
// second.
Task<InFlightPermit> QueryBudget::take_unassigned(std::size_t places) {
    InFlightPermit taken;
    for (std::size_t count = 0; count < places; ++count) {
        taken.join(co_await limit_.acquire());
    }
    co_return taken;
}

std::optional<QueryPlace> QueryBudget::assign(const IpAddress& client, InFlightPermit places) {
    // Read after the places were taken, so that concurrent takers see each other's and err on the
    // side of keeping the reserve.
    const std::size_t left = limit_.available();
    const auto now = coarse_now();
    const bool admitted =
        shares_->shares.with([&](ClientShares& shares) { return shares.admit(client, places.places(), left, now); });
    if (!admitted) {
        return std::nullopt;
    }
    return QueryPlace(std::move(places), shares_, client);
}

std::size_t QueryBudget::queries() const noexcept {
    return shares_->shares.with([](const ClientShares& shares) { return shares.queries(); });
}

// Releases this object's own places first, so moving over a live place does not leak its client's
// count.
QueryPlace& QueryPlace::operator=(QueryPlace&& other) noexcept {
    if (this != &other) {
        release();
        permit_ = std::move(other.permit_);
        shares_ = std::move(other.shares_);
        client_ = other.client_;
    }
    return *this;
}

void QueryPlace::release() noexcept {
    // A moved-from place has a null shared_ptr, and the exchange nulls it here too. The client's
    // count is therefore given back at most once, however often release runs.
    if (const auto shares = std::exchange(shares_, nullptr)) {
        // Read before permit_.release(), while the permit still reports its count.
        const auto places = permit_.places();
        shares->shares.with([&](ClientShares& held) { held.give_back(client_, places); });
    }
    permit_.release();
}

void QueryDropWarning::dropped(const QueryBudget& budget) noexcept {
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    auto allowed = next_allowed_.load(std::memory_order_relaxed);
    constexpr std::int64_t kInterval = std::chrono::nanoseconds(std::chrono::seconds(1)).count();
    // Only the thread whose compare-exchange moves the deadline forward logs. A thread that loses
    // the race, or that arrives before the deadline, returns silently.
    if (now < allowed || !next_allowed_.compare_exchange_strong(allowed, now + kInterval)) {
        return;
    }
    TW_WARN(log::target::dns, "dns query dropped: {} query tasks in flight", budget.queries());
}

}  // namespace tarnwick::dns
