/*
 * Decides whether a client may take more places in a shared pool of waiting queries. held_ counts
 * places per client address and queries_ counts admissions not yet given back; latest_ and
 * latest_other_ remember the two most recent distinct askers. A request is refused only when free
 * places are below the reserve, the client would exceed its share and another client is active, by
 * holding places or by asking within the window. Nodes freed by give_back are kept in spare_ and
 * reused by add_client.
 */
#include "dns/client_shares.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace tarnwick::dns {
namespace {

constexpr std::size_t kMinReserve = 4;
constexpr std::size_t kMinShare = 2;
constexpr auto kWindow = std::chrono::seconds(30);
constexpr std::size_t kSpareNodes = 64;

}  // namespace

// For 100 places, reserve is max(12, 4) = 12 and share max(3, 2) = 3; for 16 places, reserve is 4
// and share 2.
ShareRules ShareRules::for_capacity(std::size_t capacity) noexcept {
    const std::size_t reserve = std::max(capacity / 8, kMinReserve);
    return ShareRules{.reserve = reserve, .share = std::max(reserve / 4, kMinShare), .window = kWindow};
}

// On every query that waits: a multiply per eight bytes rather than a byte-wise hash.
std::size_t ClientShares::Hash::operator()(const IpAddress& address) const noexcept {
    const auto octets = address.octets();
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    // IPv6 mixes both halves; IPv4 fills only the low half.
    if (octets.size() == 16) {
        std::memcpy(&high, octets.data(), sizeof high);
        std::memcpy(&low, octets.data() + sizeof high, sizeof low);
    } else {
        std::uint32_t v4 = 0;
        std::memcpy(&v4, octets.data(), sizeof v4);
        low = v4;
    }
    constexpr std::uint64_t kMix = 0x9e3779b97f4a7c15ULL;
    const std::uint64_t mixed = ((high * kMix) ^ low) * kMix;
    return static_cast<std::size_t>(mixed ^ (mixed >> 32));
}

ClientShares::ClientShares(ShareRules rules) : rules_(rules) { spare_.reserve(kSpareNodes); }

bool ClientShares::admit(const IpAddress& client, std::size_t places, std::size_t left, Clock::time_point now) {
    const auto found = held_.find(client);
    const std::size_t holds = found == held_.end() ? 0 : found->second;
    // Checked before note_ask records this ask, so the client's own ask cannot count as another
    // client's.
    const bool crowded = crowded_for(client, holds > 0, now);
    note_ask(client, now);
    if (left < rules_.reserve && holds + places > rules_.share && crowded) {
        return false;
    }
    if (found != held_.end()) {
        found->second += places;
    } else {
        add_client(client, places);
    }
    ++queries_;
    return true;
}

void ClientShares::give_back(const IpAddress& client, std::size_t places) noexcept {
    const auto found = held_.find(client);
    if (found == held_.end()) {
        return;
    }
    --queries_;
    if (found->second > places) {
        found->second -= places;
        return;
    }
    auto node = held_.extract(found);
    // The spare pool never grows past the capacity reserved in the constructor; further nodes are
    // freed.
    if (spare_.size() < spare_.capacity()) {
        spare_.push_back(std::move(node));
    }
}

std::size_t ClientShares::held_by(const IpAddress& client) const noexcept {
    const auto found = held_.find(client);
    return found == held_.end() ? 0 : found->second;
}

bool ClientShares::crowded_for(const IpAddress& client, bool holds, Clock::time_point now) const noexcept {
    // Any client holding places other than this one makes it crowded; a holder counts itself out.
    if (held_.size() > (holds ? 1u : 0u)) {
        return true;
    }
    const auto& other = latest_ && latest_->client == client ? latest_other_ : latest_;
    return other && now - other->at < rules_.window;
}

void ClientShares::note_ask(const IpAddress& client, Clock::time_point now) noexcept {
    if (latest_ && latest_->client == client) {
        latest_->at = now;
        return;
    }
    latest_other_ = latest_;
    latest_ = Ask{client, now};
}

void ClientShares::add_client(const IpAddress& client, std::size_t places) {
    if (spare_.empty()) {
        held_.emplace(client, places);
        return;
    }
    auto node = std::move(spare_.back());
    spare_.pop_back();
    node.key() = client;
    node.mapped() = places;
    held_.insert(std::move(node));
}

}  // namespace tarnwick::dns
