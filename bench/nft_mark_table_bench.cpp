// Loads a mark table of 20,000 elements through NftManager::sync, then applies 1,000 element
// scripts of one address each, the way DNS answers add what they learn, one nft run at a time.
// Usage: scripts/sandbox build-bench/bench/nft_mark_table_bench [SYNC_RUNS]
// It changes the ruleset of the network namespace it runs in, so it refuses to run where any link
// but lo exists: start it inside scripts/sandbox.
// bench-needs: sandbox
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <string>
#include <thread>
#include <vector>

#include "async/process_signals.hpp"
#include "async/runtime.hpp"
#include "bench_addresses.hpp"
#include "common/error.hpp"
#include "netfilter/command_runner.hpp"
#include "netfilter/nft_manager.hpp"
#include "netfilter/nft_scripts.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using tarnwick::IpAddress;
using namespace tarnwick::netfilter;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

using tarnwick::bench::only_loopback;
using tarnwick::bench::v4;
using tarnwick::bench::v6;
IpAddress v6_net(std::uint32_t index) {
    std::array<std::uint8_t, 16> bytes{0x20, 0x01, 0x0d, 0xb8, 0x00, 0x02};
    bytes[6] = static_cast<std::uint8_t>(index >> 8);
    bytes[7] = static_cast<std::uint8_t>(index);
    return IpAddress::v6(bytes);
}

// Two apps: one with 8,000 IPv4 addresses and 2,000 IPv4 /28 networks, one with the same counts in
// IPv6 (addresses and /64 networks). The 1,000 later additions fall outside all of them.
std::vector<RoutingEntry> twenty_thousand_elements() {
    RoutingEntry first{.slot = 1};
    RoutingEntry second{.slot = 2};
    for (std::uint32_t i = 0; i < 8000; ++i) {
        first.ipv4.push_back(v4(i));
        second.ipv6.push_back(v6(1, i + 1));
    }
    for (std::uint32_t i = 0; i < 2000; ++i) {
        first.ipv4_nets.push_back({v4(0x10000 + i * 16), 28});
        second.ipv6_nets.push_back({v6_net(i), 64});
    }
    return {first, second};
}

struct Stats {
    double total_ms, mean_ms, p50_ms, p99_ms, max_ms;
};

Stats stats_of(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    double total = 0;
    for (const double s : samples) {
        total += s;
    }
    const auto at = [&](double q) {
        return samples[static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1))];
    };
    return {total, total / static_cast<double>(samples.size()), at(0.5), at(0.99), samples.back()};
}

void print(const char* what, const Stats& s) {
    fmt::print("{}: total {:.0f} ms, mean {:.2f} ms, p50 {:.2f} ms, p99 {:.2f} ms, max {:.2f} ms\n", what, s.total_ms,
               s.mean_ms, s.p50_ms, s.p99_ms, s.max_ms);
}

// `count` single-address scripts into dst4_1, one after the other, from `first` on.
std::vector<double> add_singles(tarnwick::Runtime& runtime, const NftManager& manager, std::uint32_t first, int count) {
    std::vector<double> samples;
    for (int i = 0; i < count; ++i) {
        const std::vector<RoutingDelta> delta = {{{.ipv4 = {v4(first + static_cast<std::uint32_t>(i))}}, 1}};
        const auto start = Clock::now();
        runtime.block_on(manager.add_route_targets(delta));
        samples.push_back(ms_since(start));
    }
    return samples;
}

}  // namespace

int main(int argc, char** argv) {
    if (!only_loopback()) {
        fmt::print(stderr, "refusing to change this namespace's ruleset: run it inside scripts/sandbox\n");
        return 1;
    }
    const int sync_runs = argc > 1 ? std::atoi(argv[1]) : 5;
    tarnwick::ignore_sigpipe();
    tarnwick::Runtime runtime;
    const NftManager manager;
    const auto entries = twenty_thousand_elements();
    const RoutingWhitelist whitelist{.ipv4 = {v4(0x18000)}, .ipv6 = {v6(3, 1)}};
    const tarnwick::config::GatewayConfig gateway{.enabled = true, .lan_ifaces = {"lan0"}};
    fmt::print("nproc={} workers={}\n", std::thread::hardware_concurrency(), runtime.worker_count());

    try {
        auto start = Clock::now();
        const auto script = build_nft_mark_script(manager.table, entries, whitelist, gateway);
        fmt::print("build_nft_mark_script: 20002 elements, {} bytes in {:.2f} ms\n", script.size(), ms_since(start));

        std::vector<double> syncs;
        for (int run = 0; run < sync_runs; ++run) {
            start = Clock::now();
            runtime.block_on(manager.sync(entries, whitelist, gateway));
            syncs.push_back(ms_since(start));
        }
        fmt::print("sync of 20002 elements, first run (table created) {:.0f} ms\n", syncs.front());
        print(fmt::format("sync of 20002 elements, {} runs", sync_runs).c_str(), stats_of(syncs));

        print("1000 single-address element scripts into the full table",
              stats_of(add_singles(runtime, manager, 0x8000, 1000)));

        // The same against a table holding only the whitelist, to see what the set size costs.
        runtime.block_on(
            manager.sync(std::vector<RoutingEntry>{{{.ipv4_nets = {{v4(0x10000), 28}}}, 1}}, whitelist, gateway));
        print("1000 single-address element scripts into a near-empty table",
              stats_of(add_singles(runtime, manager, 0x8000, 1000)));

        std::vector<double> empty_runs;
        for (int i = 0; i < 200; ++i) {
            start = Clock::now();
            runtime.block_on(run_nft_script("list tables\n"));
            empty_runs.push_back(ms_since(start));
        }
        print("200 nft runs that change nothing (process cost)", stats_of(empty_runs));
        runtime.block_on(manager.cleanup());
    } catch (const tarnwick::Error& error) {
        fmt::print(stderr, "Error: {}\n", error.inline_text());
        return 1;
    }
    return 0;
}
