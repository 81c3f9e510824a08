// The routing state's step for one DNS answer (RoutingState::apply_resolution) with small and large
// rule sets side by side, against a reference measured in the same run: the same step done by
// scanning every rule of every app, as the state did before it was indexed.
// Usage: build-bench/bench/routing_state_bench [ANSWERS]
// Pure in-memory work: it touches no network and needs no sandbox.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fmt/format.h>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "dns/domain_match.hpp"
#include "dns/routing_state.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using tarnwick::IpAddress;
using tarnwick::config::IpCidr;
using tarnwick::config::NamespaceConfig;
using tarnwick::config::RuleListConfig;
using namespace tarnwick::dns;

// 10.0.0.0/8 for the apps' networks, 198.18.0.0/15 (set aside for benchmarks) for the addresses
// that answers bring; nothing is sent anywhere.
IpAddress answer_address(std::uint32_t n) { return IpAddress::v4(0xC6120000u + (n & 0x1FFFFu)); }

// Each app gets only a name, a command and its slot as index, and the scenario builders add the
// rules; slots start at 1 because they pass a + 1.
NamespaceConfig make_app(std::uint16_t slot) {
    NamespaceConfig app;
    app.name = fmt::format("app{}", slot);
    app.command = "/bin/true";
    app.index = slot;
    return app;
}

// One rule set and the answers replayed against it. measure builds fresh RoutingStates from apps
// and whitelist, so a run never changes the Scenario itself.
struct Scenario {
    std::string name;
    std::vector<NamespaceConfig> apps;
    RuleListConfig whitelist;
    std::vector<DnsResolution> answers;  // cycled through

    // Counts every configured entry: each app's domains, single addresses, networks and ports,
    // plus the whitelist's three lists. For "5 apps x 2 domains" that is 5 x 2 domains plus the
    // whitelist's 2 domains and 1 network, giving 13.
    std::size_t rules() const {
        std::size_t count = whitelist.domains.size() + whitelist.ips.size() + whitelist.cidrs.size();
        for (const auto& app : apps) {
            count += app.domains.size() + app.ips.size() + app.cidrs.size() + app.ports.size();
        }
        return count;
    }
};

RuleListConfig small_whitelist() {
    RuleListConfig whitelist;
    whitelist.domains = {"safe.example", "*.cdn.example"};
    whitelist.cidrs = {IpCidr::from_str("198.19.255.0/24")};
    return whitelist;
}

// Half the answers name a domain of some app (below a plain rule or a wildcard), half name nobody;
// every answer brings two addresses the state has not seen before.
std::vector<DnsResolution> domain_answers(std::size_t apps, std::size_t domains_per_app, std::size_t count) {
    std::vector<DnsResolution> answers;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t app = i % apps;
        // The domain index is (i * 7919) % domains_per_app. With 100,000 domains per app, i = 2
        // picks domain 15,838. With 2 per app, every even i picks domain 0.
        const std::size_t domain = (i * 7919) % domains_per_app;
        // Even answers name a host below an app's rule. Odd answers name a host under nobody.test,
        // which no rule of any scenario names.
        std::string name =
            i % 2 == 0 ? fmt::format("www.d{}.app{}.example", domain, app) : fmt::format("host{}.nobody.test", i);
        // Addresses 2i and 2i + 1 differ for each of the 4096 answers. Once us_per_answer cycles
        // past 4096, the same pairs come again, and the state has already learned them.
        const auto n = static_cast<std::uint32_t>(2 * i);
        answers.push_back({std::move(name), {answer_address(n), answer_address(n + 1)}, {}});
    }
    return answers;
}

Scenario domain_scenario(std::string name, std::size_t apps, std::size_t domains_per_app) {
    // The whitelist stays small in every domain scenario; only the number of rules per app grows.
    Scenario scenario{std::move(name), {}, small_whitelist(), {}};
    for (std::size_t a = 0; a < apps; ++a) {
        auto app = make_app(static_cast<std::uint16_t>(a + 1));
        for (std::size_t d = 0; d < domains_per_app; ++d) {
            // Every fourth rule (d % 4 == 3) is a wildcard. The others use capitals and a trailing
            // dot, while the answers are lower case with no final dot.
            app.domains.push_back(d % 4 == 3 ? fmt::format("*.d{}.app{}.example", d, a)
                                             : fmt::format("D{}.App{}.Example.", d, a));
        }
        scenario.apps.push_back(std::move(app));
    }
    // 4096 answers, cycled by us_per_answer whenever the count asked for is larger.
    scenario.answers = domain_answers(apps, domains_per_app, 4096);
    return scenario;
}

// Networks of /24, /26 and /28 inside 10.0.0.0/8; half the answers carry an address inside one.
Scenario network_scenario(std::string name, std::size_t apps, std::size_t networks_per_app) {
    Scenario scenario{std::move(name), {}, small_whitelist(), {}};
    std::vector<IpAddress> inside;
    for (std::size_t a = 0; a < apps; ++a) {
        auto app = make_app(static_cast<std::uint16_t>(a + 1));
        for (std::size_t i = 0; i < networks_per_app; ++i) {
            const auto base = static_cast<std::uint32_t>(0x0A000000u + (a * networks_per_app + i) * 256u);
            // Prefixes cycle /24, /26, /28 by i mod 3. Since base is a multiple of 256, masking
            // leaves it unchanged, and a /26 or /28 covers only the start of its block.
            const std::uint8_t prefix = i % 3 == 0 ? 24 : i % 3 == 1 ? 26 : 28;
            app.cidrs.push_back({IpAddress::v4(base).masked(prefix), prefix});
            // base + 5 lies inside the network whatever its prefix, since even a /28 spans base to
            // base + 15.
            inside.push_back(IpAddress::v4(base + 5));
        }
        scenario.apps.push_back(std::move(app));
    }
    // Odd answers carry only 198.18 addresses, which no app network covers. Even answers replace
    // their second address with one picked by (i * 7919) % inside.size(), so that address selects
    // an app by network.
    for (std::size_t i = 0; i < 4096; ++i) {
        const auto n = static_cast<std::uint32_t>(2 * i);
        std::vector<IpAddress> addresses = {answer_address(n), answer_address(n + 1)};
        if (i % 2 == 0) {
            addresses[1] = inside[(i * 7919) % inside.size()];
        }
        scenario.answers.push_back({fmt::format("host{}.nobody.test", i), std::move(addresses), {}});
    }
    return scenario;
}

Scenario many_small_apps(std::string name, std::size_t apps) {
    Scenario scenario{std::move(name), {}, small_whitelist(), {}};
    for (std::size_t a = 0; a < apps; ++a) {
        auto app = make_app(static_cast<std::uint16_t>(a + 1));
        for (std::size_t d = 0; d < 6; ++d) {
            app.domains.push_back(fmt::format("d{}.app{}.example", d, a));
        }
        const auto base = static_cast<std::uint32_t>(0x0A000000u + a * 65536u);
        // The /20 starts at base + 4096, a multiple of 4096, so it is aligned. The single
        // addresses at base + 300 and base + 301 lie in neither network.
        app.cidrs = {{IpAddress::v4(base), 24}, {IpAddress::v4(base + 4096), 20}};
        app.ips = {IpAddress::v4(base + 300), IpAddress::v4(base + 301)};
        scenario.apps.push_back(std::move(app));
    }
    scenario.answers = domain_answers(apps, 6, 4096);
    return scenario;
}

// The reference: the step as it was before the index, every rule of every app scanned per answer
// (IPv4 only, as every answer here is).
class ScanningState {
public:
    // Holds a reference to a RoutingState that it only reads for its rule lists, so that state
    // must outlive this object. learned_ has one set per app, indexed like state.apps().
    explicit ScanningState(const RoutingState& state) : state_(state), learned_(state.apps().size()) {}

    // Returns how many addresses were newly learned, summed over apps; an address learned by two
    // apps counts twice.
    std::size_t apply(const DnsResolution& resolution) {
        const auto matches = [&](const std::vector<std::string>& rules) {
            return std::ranges::any_of(
                rules, [&](const std::string& rule) { return domain_matches(resolution.domain, rule); });
        };
        const auto in_networks = [](const NetworkSet& networks, const IpAddress& address) {
            return std::ranges::any_of(networks, [&](const IpCidr& network) { return network.contains(address); });
        };
        // An answer whose domain falls under the whitelist learns nothing, and no app is looked
        // at.
        if (matches(state_.whitelist_domains())) {
            return 0;
        }
        std::size_t learned = 0;
        for (std::size_t i = 0; i < state_.apps().size(); ++i) {
            const auto& app = state_.apps()[i];
            // An app is selected by one of its domain rules, or by any answer address among its
            // single addresses or inside its networks. Once selected, it takes every answer
            // address, not only the one that matched.
            const bool selected =
                matches(app.domains) || std::ranges::any_of(resolution.ipv4, [&](const IpAddress& address) {
                    return app.ipv4.contains(address) || in_networks(app.cidrs, address);
                });
            if (!selected) {
                continue;
            }
            for (const auto& address : resolution.ipv4) {
                // Whitelisted addresses, single or inside a whitelisted network, are never
                // learned. insert's second member counts an address only the first time this app
                // sees it.
                if (!state_.whitelist_ipv4().contains(address) && !in_networks(state_.whitelist_cidrs(), address) &&
                    learned_[i].insert(address).second) {
                    ++learned;
                }
            }
        }
        return learned;
    }

private:
    const RoutingState& state_;
    // Kept across calls, so an answer replayed by the cycling finds its addresses already present
    // and adds 0.
    std::vector<AddressSet> learned_;
};

// Microseconds per answer over `count` answers.
template <typename Step>
double us_per_answer(const std::vector<DnsResolution>& answers, std::size_t count, Step&& step) {
    std::size_t sink = 0;
    const auto start = Clock::now();
    for (std::size_t i = 0; i < count; ++i) {
        // Answers are taken as i modulo their count, so a count above 4096 replays them against
        // state that earlier passes have already changed.
        sink += step(answers[i % answers.size()]);
    }
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    if (sink == static_cast<std::size_t>(-1)) {
        std::abort();  // keeps the work from being optimised away
    }
    // The mean over the whole timed loop; a slow first answer or pass is averaged in, not dropped.
    return us / static_cast<double>(count);
}

struct Row {
    std::string name;
    std::size_t rules;
    double indexed_us;
    double scan_us;
};

// Builds two states from the same rules. indexed is changed by its own steps; pristine is only
// read by the scan, which keeps what it learns in its own sets, so neither step sees the other's
// learning.
Row measure(const Scenario& scenario, std::size_t answers) {
    RoutingState indexed(scenario.apps, scenario.whitelist);
    const RoutingState pristine(scenario.apps, scenario.whitelist);
    ScanningState scanning(pristine);
    const auto indexed_step = [&](const DnsResolution& r) { return indexed.apply_resolution(r).routes.size(); };
    const auto scan_step = [&](const DnsResolution& r) { return scanning.apply(r); };
    // Warm both up, then measure; the scan gets fewer answers when it is slow.
    us_per_answer(scenario.answers, 256, indexed_step);
    const double indexed_us = us_per_answer(scenario.answers, answers, indexed_step);
    const double probe = us_per_answer(scenario.answers, 16, scan_step);
    // The scan is sized to about 200,000 us of work: a 2 us probe gives 100,000 answers. The count
    // is held between 64 and the requested count, and the 0.01 us floor keeps the division finite.
    const auto scan_count =
        static_cast<std::size_t>(std::clamp(200000.0 / std::max(probe, 0.01), 64.0, static_cast<double>(answers)));
    const double scan_us = us_per_answer(scenario.answers, scan_count, scan_step);
    return {scenario.name, scenario.rules(), indexed_us, scan_us};
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t answers = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200000;
    // The summary below reads rows by index: 1 over 0 for domains and 3 over 2 for networks, so
    // this order must stay.
    const std::vector<Scenario> scenarios = {
        domain_scenario("5 apps x 2 domains", 5, 2),   domain_scenario("5 apps x 100,000 domains", 5, 100000),
        network_scenario("5 apps x 2 networks", 5, 2), network_scenario("5 apps x 10,000 networks", 5, 10000),
        many_small_apps("50 small apps", 50),
    };
    fmt::print("routing state: one answer's step (apply_resolution), {} answers per rule set, {} cores\n", answers,
               std::thread::hardware_concurrency());
    fmt::print("{:<28} {:>9} {:>13} {:>16} {:>13}\n", "rule set", "rules", "indexed us", "scan us (ref)",
               "scan/indexed");
    std::vector<Row> rows;
    for (const auto& scenario : scenarios) {
        rows.push_back(measure(scenario, answers));
        const auto& row = rows.back();
        fmt::print("{:<28} {:>9} {:>13.3f} {:>16.3f} {:>13.1f}\n", row.name, row.rules, row.indexed_us, row.scan_us,
                   row.scan_us / row.indexed_us);
    }
    // Each figure is the large rule set's time per answer divided by the small one's; a value near
    // 1 means the time did not grow with the rules.
    fmt::print("indexed, large / small rule set: domains {:.2f}x, networks {:.2f}x (scan: {:.0f}x, {:.0f}x)\n",
               rows[1].indexed_us / rows[0].indexed_us, rows[3].indexed_us / rows[2].indexed_us,
               rows[1].scan_us / rows[0].scan_us, rows[3].scan_us / rows[2].scan_us);
    return 0;
}
