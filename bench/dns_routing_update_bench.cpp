// What an answer that brings one new address costs the DNS side, against raw nft. Both run against
// the mark table of 20,000 elements: first N one-line `nft -f -` additions, one after the other,
// spawned here without the daemon's code; then N answers through DnsService::apply_dns_resolution
// from 16 callers at once, each answer with one new address; then answers that bring nothing new.
// Usage: scripts/sandbox build-bench/bench/dns_routing_update_bench [N]
// It changes the ruleset of the network namespace it runs in, so it refuses to run where any link
// but lo exists: start it inside scripts/sandbox.
// bench-needs: sandbox
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "async/process_signals.hpp"
#include "async/runtime.hpp"
#include "async/task.hpp"
#include "bench_addresses.hpp"
#include "common/error.hpp"
#include "dns/dns_service.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using tarnwick::IpAddress;
using tarnwick::Task;
using namespace tarnwick::dns;

constexpr int kCallers = 16;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

using tarnwick::bench::only_loopback;
using tarnwick::bench::v4;
using tarnwick::bench::v6;

// Two apps: one with 8,000 IPv4 addresses, 2,000 IPv4 /28 networks and the domain bench.test, one
// with the same counts in IPv6. Later additions fall outside all of them.
std::vector<tarnwick::config::NamespaceConfig> twenty_thousand_elements() {
    tarnwick::config::NamespaceConfig first{.name = "first", .domains = {"bench.test"}, .index = 1};
    tarnwick::config::NamespaceConfig second{.name = "second", .index = 2};
    for (std::uint32_t i = 0; i < 8000; ++i) {
        first.ips.push_back(v4(i));
        second.ips.push_back(v6(1, i + 1));
    }
    for (std::uint32_t i = 0; i < 2000; ++i) {
        first.cidrs.push_back({v4(0x10000 + i * 16), 28});
        std::array<std::uint8_t, 16> net{0x20, 0x01, 0x0d, 0xb8, 0x00, 0x02};
        net[6] = static_cast<std::uint8_t>(i >> 8);
        net[7] = static_cast<std::uint8_t>(i);
        second.cidrs.push_back({IpAddress::v6(net), 64});
    }
    return {first, second};
}

// One `nft -f -` with the script on its standard input, waited for; false when it failed.
bool run_raw_nft(const std::string& script) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], 0);
    char arg0[] = "nft", arg1[] = "-f", arg2[] = "-";
    char* argv[] = {arg0, arg1, arg2, nullptr};
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, "nft", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[0]);
    const bool written =
        spawned == 0 && ::write(pipe_fds[1], script.data(), script.size()) == static_cast<ssize_t>(script.size());
    ::close(pipe_fds[1]);
    int status = 0;
    if (spawned != 0 || ::waitpid(pid, &status, 0) != pid) {
        return false;
    }
    return written && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

Task<void> caller(DnsService service, std::vector<DnsResolution> answers, std::atomic<int>& applied,
                  std::atomic<int>& failed) {
    for (const auto& answer : answers) {
        try {
            applied += co_await service.apply_dns_resolution(answer) ? 1 : 0;
        } catch (const std::exception&) {
            ++failed;
        }
    }
}

struct Round {
    double seconds = 0;
    int applied = 0;
    int failed = 0;
};

// `answers` spread round-robin over the callers, all started at once.
Round answer_concurrently(tarnwick::Runtime& runtime, const DnsService& service,
                          const std::vector<DnsResolution>& answers, int callers = kCallers) {
    std::vector<std::vector<DnsResolution>> shares(static_cast<std::size_t>(callers));
    for (std::size_t i = 0; i < answers.size(); ++i) {
        shares[i % shares.size()].push_back(answers[i]);
    }
    std::atomic<int> applied{0};
    std::atomic<int> failed{0};
    const auto start = Clock::now();
    std::vector<tarnwick::JoinHandle> tasks;
    for (auto& share : shares) {
        tasks.push_back(
            tarnwick::spawn_task(runtime.executor(), "caller", caller(service, std::move(share), applied, failed)));
    }
    for (const auto& task : tasks) {
        runtime.block_on(task.join());
    }
    return {seconds_since(start), applied.load(), failed.load()};
}

}  // namespace

int main(int argc, char** argv) {
    if (!only_loopback()) {
        fmt::print(stderr, "refusing to change this namespace's ruleset: run it inside scripts/sandbox\n");
        return 1;
    }
    const int count = argc > 1 ? std::atoi(argv[1]) : 100;
    tarnwick::ignore_sigpipe();
    tarnwick::Runtime runtime;
    fmt::print("nproc={} workers={} callers={} additions={}\n", std::thread::hardware_concurrency(),
               runtime.worker_count(), kCallers, count);
    try {
        tarnwick::config::DnsConfig dns;
        dns.upstreams = {"127.0.0.1:53"};
        dns.dashboard.enabled = false;
        const auto apps = twenty_thousand_elements();
        const DnsService service =
            DnsService::create(runtime.executor(), runtime.blocking_executor(), dns, {}, {}, apps, {});
        runtime.block_on(service.sync_initial_routes());

        auto start = Clock::now();
        for (int i = 0; i < count; ++i) {
            const auto script = fmt::format("add element inet {} dst4_1 {{ {} }}\n", service.nft.table,
                                            v4(0x8000 + static_cast<std::uint32_t>(i)).to_string());
            if (!run_raw_nft(script)) {
                fmt::print(stderr, "raw nft addition {} failed\n", i);
                return 1;
            }
        }
        const double raw = seconds_since(start);

        std::vector<DnsResolution> fresh;
        for (int i = 0; i < count; ++i) {
            fresh.push_back({fmt::format("h{}.bench.test", i), {v4(0xA000 + static_cast<std::uint32_t>(i))}, {}});
        }
        const auto dns_round = answer_concurrently(runtime, service, fresh);
        if (dns_round.applied != count || dns_round.failed != 0) {
            fmt::print(stderr, "answers: {} applied, {} failed of {}\n", dns_round.applied, dns_round.failed, count);
            return 1;
        }
        // The same answers again: nothing new, no nft run.
        std::vector<DnsResolution> repeats;
        for (int round = 0; round < 1000; ++round) {
            repeats.insert(repeats.end(), fresh.begin(), fresh.end());
        }
        const auto repeat_round = answer_concurrently(runtime, service, repeats);
        const auto single_round = answer_concurrently(runtime, service, repeats, 1);

        fmt::print("raw nft -f -, one-line add, serial: {} in {:.2f} s = {:.1f} adds/s\n", count, raw, count / raw);
        fmt::print("apply_dns_resolution, one new address each, {} callers: {} in {:.2f} s = {:.1f} answers/s\n",
                   kCallers, count, dns_round.seconds, count / dns_round.seconds);
        fmt::print("ratio (apply_dns_resolution time / raw nft time): {:.3f} (target <= 1.2)\n",
                   dns_round.seconds / raw);
        fmt::print("apply_dns_resolution, nothing new, {} callers: {} in {:.3f} s = {:.0f} answers/s, {} applied\n",
                   kCallers, repeats.size(), repeat_round.seconds,
                   static_cast<double>(repeats.size()) / repeat_round.seconds, repeat_round.applied);
        fmt::print("apply_dns_resolution, nothing new, 1 caller: {} in {:.3f} s = {:.0f} answers/s, {} applied\n",
                   repeats.size(), single_round.seconds, static_cast<double>(repeats.size()) / single_round.seconds,
                   single_round.applied);
        runtime.block_on(service.nft.cleanup());
    } catch (const tarnwick::Error& error) {
        fmt::print(stderr, "Error: {}\n", error.inline_text());
        return 1;
    }
    return 0;
}
