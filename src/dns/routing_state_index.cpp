/*
 * Maps domain rules, single addresses and networks to the ids of their holders, so a lookup costs
 * one probe per name suffix or per prefix length in use, not one per rule. Each add appends a
 * holder to an entry's HolderIds, and the header's lookup templates walk those entries.
 */
#include "dns/routing_state_index.hpp"

#include <algorithm>
#include <cstring>
#include <functional>

namespace tarnwick::dns {
namespace {

void insert_sorted_once(std::vector<std::uint8_t>& prefixes, std::uint8_t prefix) {
    // Keeps the list ascending with no repeats: with {8, 24}, adding 16 goes before 24 to give {8,
    // 16, 24}, and adding 24 again finds it and changes nothing.
    const auto at = std::lower_bound(prefixes.begin(), prefixes.end(), prefix);
    if (at == prefixes.end() || *at != prefix) {
        prefixes.insert(at, prefix);
    }
}

}  // namespace

std::size_t hash_address(const IpAddress& address, std::uint64_t salt) {
    const auto octets = address.octets();
    std::uint64_t words[2] = {0, 0};
    std::memcpy(words, octets.data(), octets.size());
    // The family tag keeps an IPv4 address apart from an IPv6 one with the same leading bytes.
    std::uint64_t x = words[0] ^ (words[1] * 0x9E3779B97F4A7C15ull) ^ salt ^ (address.is_v4() ? 0 : 0xFF);
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return static_cast<std::size_t>(x ^ (x >> 31));
}

std::size_t DomainRuleIndex::Hash::operator()(std::string_view text) const {
    return std::hash<std::string_view>{}(text);
}

void DomainRuleIndex::add(std::string_view rule, std::uint32_t holder) {
    // A wildcard is stored under its base in `below`, so "*.example.com" matches "a.example.com"
    // but not "example.com" itself.
    if (rule.starts_with("*.")) {
        const auto base = rule.substr(2);
        if (base.empty()) {
            return;  // "*." matches nothing
        }
        add_holder(rules_[std::string(base)].below, holder);
        return;
    }
    add_holder(rules_[std::string(rule)].equal_or_below, holder);
}

const DomainRuleIndex::Rules* DomainRuleIndex::find(std::string_view base) const {
    // The transparent Hash and std::equal_to<> let a string_view probe the map without building a
    // std::string.
    const auto found = rules_.find(base);
    return found == rules_.end() ? nullptr : &found->second;
}

bool DomainRuleIndex::any_match(std::string_view name) const {
    bool matched = false;
    for_each_match(name, [&](std::uint32_t) { matched = true; });
    return matched;
}

std::size_t AddressIndex::Hash::operator()(const IpAddress& address) const noexcept { return hash_address(address, 0); }

void AddressIndex::add(const IpAddress& address, std::uint32_t holder) { add_holder(addresses_[address], holder); }

std::size_t NetworkIndex::Hash::operator()(const config::IpCidr& network) const noexcept {
    return hash_address(network.addr, network.prefix);
}

void NetworkIndex::add(const config::IpCidr& network, std::uint32_t holder) {
    insert_sorted_once(network.addr.is_v4() ? v4_prefixes_ : v6_prefixes_, network.prefix);
    add_holder(networks_[network], holder);
}

bool NetworkIndex::contains(const IpAddress& address) const {
    bool found = false;
    for_each_containing(address, [&](std::uint32_t) { found = true; });
    return found;
}

}  // namespace tarnwick::dns
