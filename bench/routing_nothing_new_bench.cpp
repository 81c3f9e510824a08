// The in-memory step of an answer that brings nothing new, as begin() takes it: the published view
// read without a lock, against a reference measured in the same run, the step as it was before (the
// routing lock, RoutingState::apply_resolution and the pending check), on one thread and on every
// core; beside them the same view behind std::atomic<std::shared_ptr>.
// Usage: build-bench/bench/routing_nothing_new_bench [SECONDS_PER_FIGURE]
// Pure in-memory work: it touches no network and needs no sandbox.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fmt/format.h>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "async/read_mostly.hpp"
#include "bench_rate.hpp"
#include "dns/routing_state.hpp"
#include "dns/routing_view.hpp"

namespace {

using namespace tarnwick::dns;
using tarnwick::IpAddress;

constexpr std::size_t kNames = 1000;
constexpr std::uint16_t kApps = 20;

// Twenty apps of 50 domain rules each; answers name one rule's host and bring two addresses.
std::vector<tarnwick::config::NamespaceConfig> apps() {
    std::vector<tarnwick::config::NamespaceConfig> out;
    for (std::uint16_t slot = 1; slot <= kApps; ++slot) {
        tarnwick::config::NamespaceConfig app{.name = fmt::format("app{}", slot), .index = slot};
        for (std::size_t n = slot - 1u; n < kNames; n += kApps) {
            app.domains.push_back(fmt::format("n{}.bench.test", n));
        }
        out.push_back(std::move(app));
    }
    return out;
}

DnsResolution answer_of(std::size_t n) {
    const auto base = 0xC6120000u + static_cast<std::uint32_t>(n) * 2;
    return {fmt::format("www.n{}.bench.test", n), {IpAddress::v4(base), IpAddress::v4(base + 1)}, {}};
}

// The step as it was: one lock around the state, taken by every answer.
class LockedStep {
public:
    explicit LockedStep(RoutingState state) : state_(std::move(state)) {}
    bool nothing_new(const DnsResolution& resolution) {
        std::lock_guard lock(mutex_);
        const auto learned = state_.apply_resolution(resolution);
        const bool held = std::any_of(resolution.ipv4.begin(), resolution.ipv4.end(),
                                      [&](const IpAddress& address) { return pending_.contains(address); });
        return learned.whitelist.empty() && learned.routes.empty() && !held;
    }

private:
    std::mutex mutex_;
    RoutingState state_;
    std::map<IpAddress, int> pending_;
};

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    const int cores = static_cast<int>(std::thread::hardware_concurrency());
    const auto configured = apps();
    RoutingState state(configured, {});
    std::vector<DnsResolution> answers;
    WrittenAddresses written;
    for (std::size_t n = 0; n < kNames; ++n) {
        answers.push_back(answer_of(n));
        // One batch per answer, as a quiet server learns them.
        written = written.with(state.apply_resolution(answers.back()));
    }
    tarnwick::ReadMostly<RoutingView> published;
    published.publish(std::make_unique<const RoutingView>(state.targets(), written, std::vector<IpAddress>{}));
    // The same view behind std::atomic<std::shared_ptr>, for comparison.
    std::atomic<std::shared_ptr<const RoutingView>> shared_view(
        std::make_shared<const RoutingView>(state.targets(), written, std::vector<IpAddress>{}));
    LockedStep reference(std::move(state));

    const auto ours = [&](std::size_t i) {
        return published.read([&](const RoutingView* view) { return view && view->nothing_new(answers[i]); });
    };
    const auto atomic_shared = [&](std::size_t i) {
        const auto view = shared_view.load();
        return view && view->nothing_new(answers[i]);
    };
    const auto theirs = [&](std::size_t i) { return reference.nothing_new(answers[i]); };
    fmt::print("nothing-new routing step: {} names over {} apps, {} cores, load average at start {}\n", kNames, kApps,
               cores, [] {
                   double load[1] = {0};
                   return getloadavg(load, 1) == 1 ? fmt::format("{:.1f}", load[0]) : std::string("?");
               }());
    fmt::print("{:>8} {:>14} {:>14} {:>14} {:>8} {:>8}\n", "threads", "view/s", "shared_ptr/s", "reference/s", "ratio",
               "sp ratio");
    for (const int threads : {1, cores}) {
        // In turn, twice each, so that all meet the same load.
        double a = 0, b = 0, c = 0;
        for (int round = 0; round < 2; ++round) {
            a += tarnwick::bench::calls_per_second(threads, seconds / 3, kNames, ours);
            c += tarnwick::bench::calls_per_second(threads, seconds / 3, kNames, atomic_shared);
            b += tarnwick::bench::calls_per_second(threads, seconds / 3, kNames, theirs);
        }
        fmt::print("{:>8} {:>14.0f} {:>14.0f} {:>14.0f} {:>8.2f} {:>8.2f}\n", threads, a / 2, c / 2, b / 2, a / b,
                   c / b);
        fmt::print("{:>8} {:>11.0f} ns {:>11.0f} ns {:>11.0f} ns   per answer and thread\n", "", threads * 2e9 / a,
                   threads * 2e9 / c, threads * 2e9 / b);
    }
}
