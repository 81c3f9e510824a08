// Sets up and tears down one app's namespace network (namespace, veth pair, addresses, routes, rule)
// again and again, beside the reference of the same run: the namespace and veth pair alone made and
// removed by iproute2 commands.
// Usage: scripts/sandbox build-bench/bench/namespace_setup_bench [ROUNDS]
// It adds links and namespaces, so it refuses to run where any link but lo exists.
// bench-needs: sandbox
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <fmt/format.h>
#include <string>
#include <thread>
#include <vector>

#include "async/runtime.hpp"
#include "bench_addresses.hpp"
#include "common/error.hpp"
#include "config/config.hpp"
#include "netfilter/command_runner.hpp"
#include "networking/namespace_network.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace tarnwick;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

template <typename T>
T run_on(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
    auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    io.restart();
    io.run();
    return future.get();
}

struct Figures {
    double p50 = 0;
    double max = 0;
};

Figures figures(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return {samples[samples.size() / 2], samples.back()};
}

std::vector<std::vector<std::string>> iproute2_commands() {
    return {{"netns", "add", "twbench"},
            {"link", "add", "twbh", "type", "veth", "peer", "name", "twbn"},
            {"link", "set", "twbn", "netns", "twbench"},
            {"link", "del", "twbh"},
            {"netns", "del", "twbench"}};
}

Task<void> iproute2_round(std::vector<std::vector<std::string>> commands) {
    for (const auto& args : commands) {
        co_await netfilter::run_command("ip", args);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (!bench::only_loopback()) {
        fmt::print(stderr, "refusing to add links to this namespace: run it inside scripts/sandbox\n");
        return 2;
    }
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 50;
    try {
        fmt::print("nproc={} rounds={}\n", std::thread::hardware_concurrency(), rounds);
        Runtime runtime(1);
        std::vector<double> reference;
        std::vector<double> setups;
        std::vector<double> teardowns;
        boost::asio::io_context io;
        auto host = networking::NetlinkHandle::open(io.get_executor());
        config::NamespaceConfig app;
        app.name = "bench";
        app.index = 1;
        for (int round = 0; round < rounds; ++round) {
            // Interleaved, so a change in the machine's load shows in both figures alike.
            auto start = Clock::now();
            runtime.block_on(iproute2_round(iproute2_commands()));
            reference.push_back(ms_since(start));

            networking::NamespaceNetwork network(app, host);
            start = Clock::now();
            run_on(io, network.setup());
            setups.push_back(ms_since(start));
            start = Clock::now();
            run_on(io, network.teardown());
            teardowns.push_back(ms_since(start));
        }
        const auto ref = figures(reference);
        const auto setup = figures(setups);
        const auto teardown = figures(teardowns);
        fmt::print("reference (ip netns add, veth pair, move, del, netns del): p50 {:.2f} ms, max {:.2f} ms\n", ref.p50,
                   ref.max);
        fmt::print("namespace set-up: p50 {:.2f} ms, max {:.2f} ms ({:.2f}x the reference)\n", setup.p50, setup.max,
                   setup.p50 / ref.p50);
        fmt::print("namespace teardown: p50 {:.2f} ms, max {:.2f} ms ({:.2f}x the reference)\n", teardown.p50,
                   teardown.max, teardown.p50 / ref.p50);
    } catch (const Error& error) {
        fmt::print(stderr, "Error: {}\n", error.inline_text());
        return 1;
    }
    return 0;
}
