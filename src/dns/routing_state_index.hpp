#pragma once

#include <boost/container/small_vector.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/ip_address.hpp"
#include "config/ip_cidr.hpp"

namespace tarnwick::dns {

// Positions of the holders of one rule (apps in configuration order, or 0 for the whitelist), each
// once, ascending.
using HolderIds = boost::container::small_vector<std::uint32_t, 2>;

// The bytes of an address folded into one word, then mixed (splitmix64's finaliser) so that
// neighbouring addresses spread over the buckets; `salt` tells apart keys that share an address.
std::size_t hash_address(const IpAddress& address, std::uint64_t salt);

// Holders are added in ascending order, so a repeat is always the last one.
inline void add_holder(HolderIds& holders, std::uint32_t id) {
    if (holders.empty() || holders.back() != id) {
        holders.push_back(id);
    }
}

// Normalised domain rules by the name they are about, so that a name finds every rule that
// `domain_matches` accepts for it by looking up itself and each of its suffixes, one per ".": the
// cost follows the length of the name, not the number of rules.
class DomainRuleIndex {
public:
    void add(std::string_view rule, std::uint32_t holder);

    // Calls `on_holder(id)` for every holder of a rule that matches `name`; an id may come more
    // than once.
    template <typename OnHolder>
    void for_each_match(std::string_view name, OnHolder&& on_holder) const {
        if (rules_.empty()) {
            return;
        }
        if (const auto* rules = find(name)) {
            for (const auto id : rules->equal_or_below) {
                on_holder(id);
            }
        }
        for (std::size_t dot = name.find('.'); dot != std::string_view::npos; dot = name.find('.', dot + 1)) {
            if (const auto* rules = find(name.substr(dot + 1))) {
                for (const auto id : rules->equal_or_below) {
                    on_holder(id);
                }
                for (const auto id : rules->below) {
                    on_holder(id);
                }
            }
        }
    }

    bool any_match(std::string_view name) const;
    bool empty() const noexcept { return rules_.empty(); }

private:
    struct Rules {
        HolderIds equal_or_below;  // plain rules: the name itself and every name below it
        HolderIds below;           // "*." rules: only the names below it
    };
    // Not noexcept on purpose: libstdc++ then keeps each key's hash in its node, so a probe compares
    // hashes before it reads a key's text from another cache line.
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const;
    };

    const Rules* find(std::string_view base) const;

    std::unordered_map<std::string, Rules, Hash, std::equal_to<>> rules_;
};

// Static addresses of one family by address.
class AddressIndex {
public:
    void add(const IpAddress& address, std::uint32_t holder);

    template <typename OnHolder>
    void for_each_holder(const IpAddress& address, OnHolder&& on_holder) const {
        if (addresses_.empty()) {
            return;
        }
        const auto found = addresses_.find(address);
        if (found != addresses_.end()) {
            for (const auto id : found->second) {
                on_holder(id);
            }
        }
    }

private:
    struct Hash {
        std::size_t operator()(const IpAddress& address) const noexcept;
    };

    std::unordered_map<IpAddress, HolderIds, Hash> addresses_;
};

// Networks of both families by (network address, prefix length). An address finds the networks
// that contain it with one lookup per prefix length in use for its family, at most 33 or 129,
// however many networks there are.
class NetworkIndex {
public:
    void add(const config::IpCidr& network, std::uint32_t holder);

    template <typename OnHolder>
    void for_each_containing(const IpAddress& address, OnHolder&& on_holder) const {
        for (const auto prefix : address.is_v4() ? v4_prefixes_ : v6_prefixes_) {
            const auto found = networks_.find(config::IpCidr{address.masked(prefix), prefix});
            if (found != networks_.end()) {
                for (const auto id : found->second) {
                    on_holder(id);
                }
            }
        }
    }

    bool contains(const IpAddress& address) const;

private:
    struct Hash {
        std::size_t operator()(const config::IpCidr& network) const noexcept;
    };

    std::vector<std::uint8_t> v4_prefixes_;  // ascending, each once
    std::vector<std::uint8_t> v6_prefixes_;
    std::unordered_map<config::IpCidr, HolderIds, Hash> networks_;
};

}  // namespace tarnwick::dns
