// Adds 100,000 domain rules to one app in one call, pages through them and searches them.
// Usage: rules_store_bench [DIR]  (a fresh database is made in DIR, default the temporary folder)
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <sqlite3.h>
#include <string>
#include <thread>
#include <vector>

#include "rules/rules_store.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using tarnwick::rules::RuleKind;
using tarnwick::rules::RulesStore;

// Milliseconds since start on the steady clock, kept as a fraction.
double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    constexpr std::size_t kDomains = 100'000;
    constexpr std::uint64_t kPageLimit = 1000;  // the largest page the API serves

    // mkdtemp replaces the trailing XXXXXX in place and creates the directory, so pattern must be
    // a writable buffer ending in those six characters; each run thus gets a directory of its own.
    std::string pattern =
        ((argc > 1 ? std::filesystem::path(argv[1]) : std::filesystem::temp_directory_path()) / "rules-bench-XXXXXX")
            .string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        fmt::print(stderr, "cannot make a directory from {}\n", pattern);
        return 1;
    }
    const std::filesystem::path dir = pattern;
    fmt::print("nproc={} sqlite={} db={}\n", std::thread::hardware_concurrency(), sqlite3_libversion(),
               (dir / "rules.sqlite3").string());

    try {
        const auto store = RulesStore::open(dir / "rules.sqlite3");
        std::vector<std::string> domains;
        domains.reserve(kDomains);
        for (std::size_t i = 0; i < kDomains; ++i) {
            // Each name is unique by i. i % 100 spreads the names over 100 zones of 1,000 each,
            // which the zone searches below select from.
            domains.push_back(fmt::format("Host-{}.Zone-{}.example.", i, i % 100));
        }

        auto start = Clock::now();
        // All 100,000 names go in one call. The per-row figure divides by the rows added, not by
        // the entries given.
        const auto added = store.add_rules("bench", RuleKind::Domains, std::move(domains));
        const double add_ms = ms_since(start);
        fmt::print("add_rules: {} entries -> {} rows added, {} skipped, total {} in {:.0f} ms ({:.1f} us/row)\n",
                   kDomains, added.added.size(), added.skipped.size(), added.total, add_ms,
                   add_ms * 1000 / static_cast<double>(added.added.size()));

        start = Clock::now();
        // Times one add against a full list, using the lower-case, dotless form of an existing
        // name; the skipped count shows whether the store took it as the same rule.
        const auto again = store.add_rules("bench", RuleKind::Domains, {"host-1.zone-1.example"});
        fmt::print("add_rules: 1 entry into {} rows in {:.2f} ms ({} skipped)\n", again.total, ms_since(start),
                   again.skipped.size());

        start = Clock::now();
        std::uint64_t seen = 0;
        std::size_t pages = 0;
        double first_page_ms = 0;
        double last_page_ms = 0;
        // Pages until one comes back empty. If all 100,000 rows were added, that is 100 full
        // pages, and the 101st call ends the loop.
        for (std::uint64_t offset = 0;; offset += kPageLimit) {
            const auto page_start = Clock::now();
            const auto page = store.list_page("bench", RuleKind::Domains, offset, kPageLimit, std::nullopt);
            const double page_ms = ms_since(page_start);
            if (page.items.empty()) {
                break;
            }
            (pages == 0 ? first_page_ms : last_page_ms) = page_ms;
            seen += page.items.size();
            ++pages;
        }
        fmt::print("list_page: {} pages of {} ({} rows) in {:.0f} ms; first page {:.2f} ms, last page {:.2f} ms\n",
                   pages, kPageLimit, seen, ms_since(start), first_page_ms, last_page_ms);

        // The searches mix upper case, % and _, which are wildcard characters in SQL LIKE
        // patterns, and a name no row holds; the totals show how the store treats each.
        for (const std::string_view search : {"HOST-4242.", "zone-7.", "zone-9_.", "%", "no-such-name"}) {
            start = Clock::now();
            const auto page = store.list_page("bench", RuleKind::Domains, 0, 200, search);
            fmt::print("list_page search {:?}: total {}, first page {} items in {:.1f} ms\n", search, page.total,
                       page.items.size(), ms_since(start));
        }
        start = Clock::now();
        // An offset of 100,000 is at or past the end of the "zone-" matches, so this times
        // reaching a deep offset even when the page comes back empty.
        const auto deep = store.list_page("bench", RuleKind::Domains, 100'000, 200, std::string_view("zone-"));
        fmt::print("list_page search \"zone-\" at offset 100000: total {}, {} items in {:.1f} ms\n", deep.total,
                   deep.items.size(), ms_since(start));

        start = Clock::now();
        const auto values = store.list_values("bench", RuleKind::Domains);
        fmt::print("list_values: {} values in {:.0f} ms\n", values.size(), ms_since(start));
    } catch (const std::exception& error) {
        fmt::print(stderr, "failed: {}\n", error.what());
        std::filesystem::remove_all(dir);
        return 1;
    }
    // The directory is removed on both the success and the failure path.
    std::filesystem::remove_all(dir);
    return 0;
}
