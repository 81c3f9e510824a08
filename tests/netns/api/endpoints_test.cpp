// The endpoints through a real HTTP client against the server, with real app handles (their
// supervisors' ends kept by the test), a real rules database and the real nft in the test's sandbox.
#include <atomic>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <optional>
#include <thread>

#include "api/service.hpp"
#include "api_test_support.hpp"
#include "support/log_capture.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace tarnwick::api::testing {
namespace {

using tarnwick::testing::LogCapture;

// Drives the API end to end against real handles, a real rules store and the real nft. Each test
// first calls start with a configuration and the names of the apps that got a handle. start builds
// the handles, restart sender, rules store, saved YAML file, DNS service and ApiState in that
// order, then serves the router on a TestServer. Each request then goes over its own loopback
// connection. The tests check the outcome through the handles' shared configs, the receiving ends
// of the apps' command channels, the nft sets in kTable and the captured log.
constexpr std::string_view kTable = "tarnwick_endpoints_test";

// Builds a configuration whose apps all run /bin/true, in the order given. validate_and_index is
// called before returning, so callers get a configuration that is already checked and indexed.
config::Config apps_config(const std::vector<std::string>& names) {
    config::Config config;
    for (const auto& name : names) {
        config.apps.push_back(config::NamespaceConfig{.name = name, .command = "/bin/true"});
    }
    config.validate_and_index();
    return config;
}

// One "supervisor" per started app: the test holds the receiving end of its command channel.
struct StartedApp {
    process::AppProcessHandle handle;
    std::optional<process::CommandReceiver> commands;
};

class EndpointsTest : public ::testing::Test {
protected:
    // `started` of the configuration's apps got a handle at "start-up".
    void start(const config::Config& config, const std::vector<std::string>& started) {
        ProcessMap processes;
        for (const auto& app : config.apps) {
            // Apps left out of started get no handle and no map entry, in either the ApiState's
            // map or the test's.
            if (std::find(started.begin(), started.end(), app.name) == started.end()) {
                continue;
            }
            // The handle goes into both maps; the test's copy is the one handle_config reads
            // later.
            auto [handle, commands] = process::AppProcessHandle::create(runtime.executor(), app);
            processes.insert_or_assign(app.name, handle);
            apps.insert_or_assign(app.name, StartedApp{handle, std::move(commands)});
        }
        // ApiState::create takes the restart sender and the rules store by reference and the file
        // by path, so all three are made first and kept in the fixture for as long as the state
        // lives.
        restart_tx.emplace(make_shutdown_channel(runtime.executor()));
        rules.emplace(rules::RulesStore::open(dir / "rules.sqlite3"));
        config.save_to_file(dir / "tarnwick.yaml");
        // The NftManager names kTable, so the route sets the endpoints write land in the table
        // that nft_set reads.
        auto dns = dns::DnsService::create(runtime.executor(), runtime.blocking_executor(), config.dns, config.gateway,
                                           config.whitelist, {}, netfilter::NftManager{.table = std::string(kTable)});
        state.emplace(ApiState::create(runtime.blocking_executor(), dir / "tarnwick.yaml", config, std::move(dns),
                                       std::move(processes), *restart_tx, *rules));
        server.emplace(router(*state));
    }

    // One request on a connection of its own. Unlike http_request, a read interrupted by a signal
    // (the exit of an nft run, for one) goes on where it stopped.
    HttpReply request(const std::string& method, const std::string& target, const std::string& body = {}) {
        namespace http = boost::beast::http;
        // A private io_context per call keeps this client apart from the runtime the server uses.
        // Every call on it is synchronous, so it is never run.
        boost::asio::io_context io;
        boost::asio::ip::tcp::socket socket(io);
        socket.connect({boost::asio::ip::make_address("127.0.0.1"), server->port()});
        // 11 is HTTP/1.1 in Beast's version numbering.
        http::request<http::string_body> message{http::string_to_verb(method), target, 11};
        message.set(http::field::host, "127.0.0.1");
        // Only a non-empty body gets the JSON content type and, through prepare_payload, its
        // Content-Length.
        if (!body.empty()) {
            message.set(http::field::content_type, "application/json");
            message.body() = body;
            message.prepare_payload();
        }
        http::write(socket, message);
        boost::beast::flat_buffer buffer;
        http::response_parser<http::string_body> parser;
        boost::system::error_code error;
        do {
            http::read(socket, buffer, parser, error);
        } while (error == boost::asio::error::interrupted);
        // Any other error, a connection closed early among them, is thrown, so the test fails at
        // the request.
        if (error) {
            throw boost::system::system_error(error);
        }
        return HttpReply{.status = parser.get().result_int(), .body = parser.get().body()};
    }

    // The coroutine locks the handle's shared config and copies it out, and block_on waits for
    // that on the runtime. apps.at throws for an app that got no handle.
    config::NamespaceConfig handle_config(const std::string& name) {
        return runtime.block_on([](process::SharedAppConfig shared) -> Task<config::NamespaceConfig> {
            co_return *co_await shared->lock();
        }(apps.at(name).handle.config()));
    }

    // argv[0] is "nft" as a shell would pass it. Only standard output is returned, so a failed
    // command shows up as output without the expected text.
    static std::string nft(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"nft"};
        argv.insert(argv.end(), args.begin(), args.end());
        return tarnwick::testing::run_program("/usr/sbin/nft", argv).out;
    }

    static std::string nft_set(const std::string& name) {
        const auto out = nft({"list", "set", "inet", std::string(kTable), name});
        const auto open = out.find("elements = {");
        if (open == std::string::npos) {
            return "";
        }
        return out.substr(open + 13, out.find('}', open) - open - 14);
    }

    // Captures records from Info level for the whole test. Tests clear it before the part whose
    // lines they count.
    LogCapture log{log::Level::Info};
    Runtime runtime{4};
    tarnwick::testing::TempDir dir;
    std::map<std::string, StartedApp> apps;
    std::optional<ShutdownSender> restart_tx;
    std::optional<rules::RulesStore> rules;
    std::optional<ApiState> state;
    // Declared last, so destroyed first: the server goes before the state it routes to, and the
    // state, rules store and restart sender all go before apps, dir and runtime.
    std::optional<TestServer> server;
};

TEST_F(EndpointsTest, ReloadsKeepTheSlotsOfStartUpAfterAReorderedReplacement) {
    // a and b get handles here; c does not.
    start(apps_config({"a", "b", "c"}), {"a", "b"});  // c's namespace "failed"
    // At start-up a's rule lands in dst4_1 and b's in dst4_2.
    ASSERT_EQ(request("POST", "/api/v1/apps/a/rules/ips", R"({"items":["192.0.2.1"]})").status, 200u);
    ASSERT_EQ(request("POST", "/api/v1/apps/b/rules/ips", R"({"items":["192.0.2.2"]})").status, 200u);
    // c's rule is accepted with 200 although c has no handle.
    ASSERT_EQ(request("POST", "/api/v1/apps/c/rules/ips", R"({"items":["192.0.2.3"]})").status, 200u);
    EXPECT_EQ(nft_set("dst4_1"), "192.0.2.1");
    EXPECT_EQ(nft_set("dst4_2"), "192.0.2.2");

    // New order: d (never started), b, c, a.
    const auto put = request("PUT", "/api/v1/config",
                             R"({"apps":[{"name":"d","command":"x"},{"name":"b","command":"x"},)"
                             R"({"name":"c","command":"x"},{"name":"a","command":"x"}]})");
    ASSERT_EQ(put.status, 200u) << put.body;
    // The handles hold the new numbering; only the reload knows better.
    EXPECT_EQ(handle_config("a").index, 4);
    log.clear();

    // The reload rebuilds exactly two route sets, a's and b's, under their start-up slots. Sets
    // numbered by the new positions, dst4_3 for c and dst4_4 for a, must not appear.
    const auto reload = request("POST", "/api/v1/nft/reload");
    EXPECT_EQ(reload.body, R"({"route_sets":2})");
    EXPECT_EQ(nft_set("dst4_1"), "192.0.2.1");
    EXPECT_EQ(nft_set("dst4_2"), "192.0.2.2");
    const auto listed = nft({"list", "sets", "inet", std::string(kTable)});
    EXPECT_EQ(listed.find("dst4_3"), std::string::npos) << listed;
    EXPECT_EQ(listed.find("dst4_4"), std::string::npos) << listed;
    std::vector<std::string> warnings;
    for (const auto& record : log.records()) {
        if (record.level == log::Level::Warn) {
            warnings.push_back(record.target + " " + record.message);
        }
    }
    // The warnings follow the new configuration's order, d before c. a and b raise none, since
    // both have handles.
    EXPECT_EQ(warnings, (std::vector<std::string>{
                            "tarnwick_core::api app=d has no running namespace; its rules stay out of nftables "
                            "until the next start",
                            "tarnwick_core::api app=c has no running namespace; its rules stay out of nftables "
                            "until the next start"}));
}

TEST_F(EndpointsTest, ConcurrentReplacementsLeaveEachHandleWithTheStoredSettings) {
    start(apps_config({"a", "b"}), {"a", "b"});
    constexpr int kRequests = 12;
    std::vector<std::thread> clients;
    std::atomic<int> succeeded = 0;
    // Twelve PUTs race. Whichever one is applied last, the stored config, every handle and the
    // saved file must agree with it.
    for (int i = 0; i < kRequests; ++i) {
        clients.emplace_back([this, i, &succeeded] {
            // Each request names the apps in another order, with its own arguments.
            const auto a = fmt::format(R"({{"name":"a","command":"x","args":["{}"]}})", i);
            const auto b = fmt::format(R"({{"name":"b","command":"x","args":["{}"]}})", i);
            // Odd i puts a first, even i puts b first. For i = 3 the body is {"apps":[a with args
            // ["3"], b with args ["3"]]}.
            const auto body = fmt::format(R"({{"apps":[{},{}]}})", i % 2 ? a : b, i % 2 ? b : a);
            if (request("PUT", "/api/v1/config", body).status == 200) {
                ++succeeded;
            }
        });
    }
    for (auto& client : clients) {
        client.join();
    }
    ASSERT_EQ(succeeded, kRequests);

    // The ApiState is passed by value, so the coroutine frame holds its own copy while block_on
    // waits.
    const auto stored =
        runtime.block_on([](ApiState s) -> Task<config::Config> { co_return (co_await s.config())->config; }(*state));
    for (const auto& app : stored.apps) {
        SCOPED_TRACE(app.name);
        // A handle left with settings from a request other than the one stored fails here.
        EXPECT_EQ(handle_config(app.name), app);
    }
    // The file written by the last replacement must match the stored config as well.
    EXPECT_EQ(config::Config::load_from_file(dir / "tarnwick.yaml"), stored);
}

TEST_F(EndpointsTest, AppRestart) {
    start(apps_config({"a", "b", "gone"}), {"a", "gone"});
    apps.at("gone").commands.reset();  // its supervisor has ended

    // x is not in the configuration at all. b is, but has no handle, which is answered with 409.
    EXPECT_EQ(request("POST", "/api/v1/apps/x/restart").body, R"({"error":"app not found: x"})");
    EXPECT_EQ(request("POST", "/api/v1/apps/b/restart").body, R"({"error":"app is not running: b"})");
    EXPECT_EQ(request("POST", "/api/v1/apps/b/restart").status, 409u);

    log.clear();
    // gone has a handle but a closed channel, so the send fails. The client sees only the generic
    // 500, while the log keeps the full chain of messages.
    const auto gone = request("POST", "/api/v1/apps/gone/restart");
    EXPECT_EQ(gone.status, 500u);
    EXPECT_EQ(gone.body, R"({"error":"internal server error"})");
    EXPECT_EQ(log.records().size(), 3u);  // request, error, response
    bool chain_logged = false;
    for (const auto& record : log.records()) {
        chain_logged |=
            record.message == "api request failed: cannot send restart command to app supervisor: channel closed";
    }
    EXPECT_TRUE(chain_logged);

    // The stored settings go to the handle first, then the command is queued.
    const auto put = request("PUT", "/api/v1/config",
                             R"({"apps":[{"name":"b","command":"x"},{"name":"a","command":"new"},)"
                             R"({"name":"gone","command":"x"}]})");
    ASSERT_EQ(put.status, 200u) << put.body;
    const auto restarted = request("POST", "/api/v1/apps/a/restart");
    EXPECT_EQ(restarted.body, R"({"app":"a","status":"restart-requested"})");
    // The handle already holds the command set by the PUT.
    EXPECT_EQ(handle_config("a").command, "new");
    // The first command in a's channel must be Restart, since nothing else was sent to a before
    // it.
    const auto command = runtime.block_on(apps.at("a").commands->receive());
    EXPECT_EQ(command, process::ProcessCommand::Restart);
}

TEST_F(EndpointsTest, ServiceRestartSendsItsMessageAfterTheAnswer) {
    start(apps_config({"a"}), {"a"});
    // The receiver is subscribed before the request, so it already exists when the message is
    // sent.
    auto receiver = restart_tx->subscribe();
    const auto sent = std::chrono::steady_clock::now();
    EXPECT_EQ(request("POST", "/api/v1/service/restart").body, R"({"status":"restart-requested"})");
    // request returns only after reading the reply, so by the time this waits the answer has
    // already arrived.
    runtime.block_on(shutdown_requested(receiver));
    // Never before the delay (how much later depends on the machine).
    EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(250));
}

}  // namespace
}  // namespace tarnwick::api::testing
