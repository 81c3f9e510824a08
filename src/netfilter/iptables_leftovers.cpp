/*
 * Recovers the slots that iptables rules still mention by listing, with `iptables -S`, the two
 * chains the compatibility rules live in and scanning every line. A listing is split into lines,
 * each line into blank-separated words, and each option word is paired with the word after it to
 * test for a slot. Slots found in both chains end up in one sorted set. nat_entry_for_slot
 * rebuilds the entry a slot would have had, so the rules found can be handed to the iptables
 * clean-up.
 */
#include "netfilter/iptables_leftovers.hpp"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <fmt/format.h>
#include <optional>
#include <string>
#include <vector>

#include "async/async_error.hpp"
#include "async/subprocess.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "config/config.hpp"
#include "netfilter/command_runner.hpp"
#include "networking/leftover_slots.hpp"
#include "networking/namespace_network_slot.hpp"

namespace tarnwick::netfilter {
namespace {

constexpr auto kTarget = log::target::networking;

// Built outside the coroutine: g++ 12 miscompiles aggregate temporaries in them.
SpawnOptions listing_options(const std::string& table, const std::string& chain) {
    return SpawnOptions{.program = "iptables",
                        .args = {"-t", table, "-S", chain},
                        .stdin_mode = StdinMode::Null,
                        .stdout_mode = OutputMode::Pipe,
                        .stderr_mode = OutputMode::Pipe};
}

// Table and chain are taken by value so the coroutine frame owns them across the wait. A non-zero
// exit turns stderr, decoded leniently and trimmed, into the thrown Error; on success only stdout
// is returned.
Task<std::string> list_chain(std::string table, std::string chain) {
    const Executor executor = co_await boost::asio::this_coro::executor;
    const SpawnOptions options = listing_options(table, chain);
    auto child = spawn_child(executor, options);
    const ChildOutput output = co_await child.wait_with_output();
    if (!exit_success(output.status)) {
        throw Error(std::string(text::trim(text::from_utf8_lossy(output.err))));
    }
    co_return output.out;
}

std::optional<std::uint16_t> slot_of_source(std::string_view word) {
    constexpr std::string_view kHostPrefix = "/32";
    if (!word.ends_with(kHostPrefix)) {
        return std::nullopt;
    }
    const auto address = IpAddress::parse(word.substr(0, word.size() - kHostPrefix.size()));
    if (!address || !address->is_v4()) {
        return std::nullopt;
    }
    const auto slot = address->octets()[2];
    if (slot == 0 || slot > config::kMaxApps || *address != networking::namespace_ipv4_for_slot(slot)) {
        return std::nullopt;
    }
    return slot;
}

// The blank-separated words of one line.
std::vector<std::string_view> words_of(std::string_view line) {
    constexpr std::string_view kBlanks = " \t\r";
    std::vector<std::string_view> words;
    for (auto start = line.find_first_not_of(kBlanks); start != std::string_view::npos;
         start = line.find_first_not_of(kBlanks, start)) {
        // find_first_of gives npos for the last word, so the minimum with the size ends that word
        // at the line's end; " -i  twh6" followed by a tab gives the words "-i" and "twh6".
        const auto end = std::min(line.find_first_of(kBlanks, start), line.size());
        words.push_back(line.substr(start, end - start));
        start = end;
    }
    return words;
}

void add_slots_of_line(std::set<std::uint16_t>& slots, std::string_view line) {
    const auto words = words_of(line);
    // Every word but the last is tried as an option with the next word as its value, so an option
    // at the very end is ignored; "-i" and "-o" values go to slot_of_name with the "twh" prefix,
    // "-s" values to slot_of_source.
    for (std::size_t at = 0; at + 1 < words.size(); ++at) {
        std::optional<std::uint16_t> slot;
        if (words[at] == "-i" || words[at] == "-o") {
            slot = networking::slot_of_name(words[at + 1], "twh");
        } else if (words[at] == "-s") {
            slot = slot_of_source(words[at + 1]);
        }
        if (slot) {
            slots.insert(*slot);
        }
    }
}

}  // namespace

NamespaceNatEntry nat_entry_for_slot(std::uint16_t slot) {
    return {networking::host_veth_for_slot(slot), networking::namespace_ipv6_for_slot(slot),
            networking::namespace_ipv4_for_slot(slot)};
}

std::set<std::uint16_t> slots_named_in_iptables_listing(std::string_view listing) {
    std::set<std::uint16_t> slots;
    while (!listing.empty()) {
        // A final line without a newline is taken whole, and the prefix removal is capped at the
        // size so it never steps past the end; "a\nb\n" gives the lines "a" and "b" and no empty
        // third one.
        const auto end = std::min(listing.find('\n'), listing.size());
        add_slots_of_line(slots, listing.substr(0, end));
        listing.remove_prefix(std::min(end + 1, listing.size()));
    }
    return slots;
}

Task<std::set<std::uint16_t>> slots_named_by_iptables_rules() {
    std::set<std::uint16_t> slots;
    if (!co_await command_exists("iptables")) {
        co_return slots;
    }
    const std::pair<std::string, std::string> chains[] = {{"filter", "FORWARD"}, {"nat", "POSTROUTING"}};
    for (const auto& [table, chain] : chains) {
        std::string listing;
        try {
            listing = co_await list_chain(table, chain);
        } catch (...) {
            // Cancellation is passed on; any other failure only drops this chain, and the next
            // chain is still listed.
            if (is_cancellation(std::current_exception())) {
                throw;
            }
            TW_DEBUG(kTarget, "cannot list iptables chain {}.{}: {}", table, chain,
                     to_error(std::current_exception()).inline_text());
            continue;
        }
        // merge moves over only the slots not yet present, so a slot named in both chains appears
        // once.
        slots.merge(slots_named_in_iptables_listing(listing));
    }
    co_return slots;
}

}  // namespace tarnwick::netfilter
