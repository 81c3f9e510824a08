// The DNS side alone, for the black-box DNS tests and the DNS benchmark: reads a configuration
// file, builds the DNS handle over its apps (rule lists from the file itself), writes the mark
// table unless --no-nft is given, and serves until SIGINT or SIGTERM. The shutdown message then
// goes to the server; the process stays until a second signal or --linger-ms (default 5000) has
// passed, so queries already running can still be answered.
// Usage: tarnwick_dns_server CONFIG [-v|-vv|-vvv|--quiet] [--no-nft] [--linger-ms N] [--threads N]
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>

#include "async/process_signals.hpp"
#include "async/runtime.hpp"
#include "async/shutdown_channel.hpp"
#include "async/task.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "config/config.hpp"
#include "dns/dns_service.hpp"
#include "netfilter/nft_manager.hpp"

namespace {

using namespace tarnwick;

struct Options {
    std::string config_path;
    std::uint8_t verbosity = 0;
    bool sync_nft = true;
    std::chrono::milliseconds linger{5000};
    unsigned threads = Runtime::default_worker_count();
    bool quiet = false;  // warn and above only
};

Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--no-nft") {
            options.sync_nft = false;
        } else if (arg == "--linger-ms" && i + 1 < argc) {
            options.linger = std::chrono::milliseconds(std::stoll(argv[++i]));
        } else if (arg == "--threads" && i + 1 < argc) {
            options.threads = static_cast<unsigned>(std::stoul(argv[++i]));
        } else if (arg == "--quiet") {
            options.quiet = true;
        } else if (arg.starts_with("-v") && arg.find_first_not_of('v', 1) == std::string_view::npos) {
            options.verbosity = static_cast<std::uint8_t>(options.verbosity + arg.size() - 1);
        } else if (options.config_path.empty()) {
            options.config_path = arg;
        } else {
            throw Error(fmt::format("unexpected argument {}", arg));
        }
    }
    if (options.config_path.empty()) {
        throw Error("usage: tarnwick_dns_server CONFIG [-v...|--quiet] [--no-nft] [--linger-ms N] [--threads N]");
    }
    return options;
}

Task<void> serve(const Options& options, const config::Config& config, Executor blocking_pool) {
    using namespace boost::asio::experimental::awaitable_operators;
    const Executor executor = co_await boost::asio::this_coro::executor;
    auto dns =
        dns::DnsService::create(executor, blocking_pool, config.dns, config.gateway, config.whitelist, config.apps, {});
    if (options.sync_nft) {
        TW_DEBUG(log::target::core, "syncing initial nft routing entries");
        co_await dns.sync_initial_routes();
    }
    boost::asio::signal_set signals(executor, SIGINT, SIGTERM);
    ShutdownSender shutdown = make_shutdown_channel(executor);
    const JoinHandle server = spawn_task(executor, "dns server", dns::dns_server_task(dns, shutdown.subscribe()));
    co_await signals.async_wait(boost::asio::use_awaitable);
    shutdown.send(ShutdownMessage{});
    co_await server.join();
    TW_INFO(log::target::core, "dns server task ended");
    boost::asio::steady_timer linger(executor, options.linger);
    co_await (signals.async_wait(boost::asio::use_awaitable) || linger.async_wait(boost::asio::use_awaitable));
    if (options.sync_nft) {
        // The mark table it wrote goes with it, as the daemon's does, so later tests find the host clean.
        const netfilter::NftManager tables;
        co_await tables.cleanup();
    }
}

}  // namespace

int main(int argc, char** argv) {
    tarnwick::ignore_sigpipe();
    try {
        const Options options = parse(argc, argv);
        log::install({.threshold = options.quiet ? log::Level::Warn : log::threshold_for_verbosity(options.verbosity),
                      .colour = false});
        const auto config = config::Config::load_from_file(options.config_path);
        Runtime runtime(options.threads);
        runtime.block_on(serve(options, config, runtime.blocking_executor()));
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "Error: %s\n", to_error(std::current_exception()).report_text().c_str());
        return 1;
    }
    return 0;
}
