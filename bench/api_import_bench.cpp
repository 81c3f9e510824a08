// Imports 100,000 domains through the API over HTTP on loopback, in requests within the JSON body limit,
// then pages through them and searches them, beside the raw SQLite rate of one-row commits on the same
// schema measured in the same run.
// Usage: api_import_bench [DIR]  (fresh databases are made in DIR, default the temporary folder)
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>
#include <string>
#include <thread>
#include <vector>

#include "api/models.hpp"
#include "api/server.hpp"
#include "api/service.hpp"
#include "api/state.hpp"
#include "async/runtime.hpp"
#include "async/shutdown_channel.hpp"
#include "async/task.hpp"
#include "rules/rules_store.hpp"

namespace {

namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;
using namespace tarnwick;

// With 20,000 domains per request this makes five import requests, and the listing later walks
// 100,000 rows.
constexpr std::size_t kDomains = 100'000;
constexpr std::size_t kDomainsPerRequest = 20'000;  // about 700 KB of JSON, well within 2 MiB
// The reference runs twice, before and after the import, half the import's rows each time, so a
// change in the machine's load during the run shows in the two figures.
constexpr std::size_t kRawRows = kDomains;
// With 100,000 rows this gives 100 full pages, and then one more request whose empty page ends the
// listing loop.
constexpr std::uint64_t kPageLimit = 1000;

// The steady clock is used so that a change to the wall clock during the run cannot distort a
// timing.
double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// One keep-alive connection to the API.
class Client {
public:
    // The socket connects synchronously on the client's own io_context; all later calls block, so
    // that context is never run.
    explicit Client(std::uint16_t port) : socket_(io_) {
        socket_.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    }

    // Writes one request and blocks until the whole reply is read. Any status other than 200
    // throws with the method, target, status and body. A reply that is not JSON throws from the
    // parse.
    nlohmann::json call(http::verb method, const std::string& target, const std::string& body = {}) {
        http::request<http::string_body> request{method, target, 11};
        request.set(http::field::host, "127.0.0.1");
        // Keep-alive lets every call reuse the one socket. buffer_ is kept across calls because a
        // read may take in bytes past the end of the current reply.
        request.keep_alive(true);
        if (!body.empty()) {
            request.set(http::field::content_type, "application/json");
            request.body() = body;
            // Sets Content-Length from the body; a call without a body sends none.
            request.prepare_payload();
        }
        http::write(socket_, request);
        http::response_parser<http::string_body> parser;
        // Raised to 256 MiB so that the parser's default limit does not refuse a large reply.
        parser.body_limit(256 * 1024 * 1024);
        http::read(socket_, buffer_, parser);
        if (parser.get().result_int() != 200) {
            throw std::runtime_error(fmt::format("{} {}: {} {}", std::string(http::to_string(method)), target,
                                                 parser.get().result_int(), parser.get().body()));
        }
        return nlohmann::json::parse(parser.get().body());
    }

private:
    boost::asio::io_context io_;
    boost::asio::ip::tcp::socket socket_;
    boost::beast::flat_buffer buffer_;
};

// SQLite's error message is freed with sqlite3_free before the throw; "?" stands in when SQLite
// gave none.
void exec(sqlite3* db, const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        const std::string text = message ? message : "?";
        sqlite3_free(message);
        throw std::runtime_error(text);
    }
}

// The reference: the store's schema and settings, one INSERT OR IGNORE prepared afresh and committed
// per row, as the store does, without the API, the SELECT of the new id, or the count.
double raw_rows_per_second(const std::filesystem::path& path, std::size_t first) {
    // The returned store is not kept; only the file and schema it leaves behind are used below.
    rules::RulesStore::open(path);  // the schema, exactly as the store makes it
    sqlite3* db = nullptr;
    // The flags include no create flag, so the file must already exist from the line above. The
    // handle is closed even when the open fails.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        throw std::runtime_error("cannot open the reference database");
    }
    exec(db, "PRAGMA synchronous = NORMAL");
    const auto start = Clock::now();
    // The first call covers rows 0 to 99,999 and the second covers 100,000 to 199,999. No row in
    // the second run is therefore ignored as a duplicate.
    for (std::size_t i = first; i < first + kRawRows; ++i) {
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(db, "INSERT OR IGNORE INTO app_rules(app, kind, value) VALUES (?1, ?2, ?3)", -1, &statement,
                           nullptr);
        // For example, i = 4242 gives "host-4242.zone-42.example".
        const std::string value = fmt::format("host-{}.zone-{}.example", i, i % 100);
        sqlite3_bind_text(statement, 1, "bench", -1, SQLITE_STATIC);
        sqlite3_bind_text(statement, 2, "domains", -1, SQLITE_STATIC);
        sqlite3_bind_text(statement, 3, value.c_str(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
        if (sqlite3_step(statement) != SQLITE_DONE) {
            sqlite3_finalize(statement);
            sqlite3_close(db);
            throw std::runtime_error("reference insert failed");
        }
        sqlite3_finalize(statement);
    }
    // Only the insert loop is timed; closing the database falls outside the figure.
    const double seconds = ms_since(start) / 1000;
    sqlite3_close(db);
    return static_cast<double>(kRawRows) / seconds;
}

// Domains are sent in mixed case with a trailing dot, e.g. "Host-0.Zone-0.example." for i = 0, so
// the API's own handling of such input is part of the timed path.
std::string import_body(std::size_t first) {
    nlohmann::json domains = nlohmann::json::array();
    for (std::size_t i = first; i < first + kDomainsPerRequest; ++i) {
        domains.push_back(fmt::format("Host-{}.Zone-{}.example.", i, i % 100));
    }
    return nlohmann::json{{"domains", domains}}.dump();
}

void run(const std::filesystem::path& dir) {
    Runtime runtime;
    config::Config config;
    // The app named "bench" is the one the /apps/bench routes below refer to.
    config.apps.push_back(config::NamespaceConfig{.name = "bench", .command = "/bin/true"});
    config.validate_and_index();
    const auto store = rules::RulesStore::open(dir / "api.sqlite3");
    auto shutdown = make_shutdown_channel(runtime.executor());
    auto dns = dns::DnsService::create(runtime.executor(), runtime.blocking_executor(), config.dns, config.gateway,
                                       config.whitelist, {}, netfilter::NftManager{.table = "tarnwick_bench"});
    const auto state = api::ApiState::create(runtime.executor(), runtime.blocking_executor(), dir / "bench.yaml",
                                             config, std::move(dns), {}, shutdown, store);
    // Port 0 lets the system choose a free port, and local_port reads back the one it chose.
    auto listener = api::ApiListener::bind(runtime.executor(), "127.0.0.1:0");
    const auto port = listener.local_port();
    auto server =
        spawn_task(runtime.executor(), "bench api server",
                   api::serve_api(runtime.executor(), std::move(listener),
                                  std::make_shared<const api::Router>(api::router(state)), shutdown.subscribe()));

    fmt::print("nproc={} workers={} sqlite={} dir={}\n", std::thread::hardware_concurrency(), runtime.worker_count(),
               sqlite3_libversion(), dir.string());

    // The reference writes to its own file, raw.sqlite3, so it never shares rows with the API's
    // database.
    const double raw_before = raw_rows_per_second(dir / "raw.sqlite3", 0);
    fmt::print("reference before: raw SQLite, one-row commits: {} rows at {:.0f} rows/s\n", kRawRows, raw_before);

    Client client(port);
    std::vector<std::string> bodies;
    std::size_t largest = 0;
    // The bodies are built before the clock starts, so JSON building is not counted in the import
    // time. first takes the values 0, 20,000, 40,000, 60,000 and 80,000.
    for (std::size_t first = 0; first < kDomains; first += kDomainsPerRequest) {
        bodies.push_back(import_body(first));
        largest = std::max(largest, bodies.back().size());
    }
    // The size check runs before any request, so an oversized body fails the run instead of the
    // server rejecting a request partway through.
    if (largest > api::kJsonBodyLimit) {
        throw std::runtime_error("an import body is over the JSON body limit");
    }
    auto start = Clock::now();
    std::size_t rows = 0;
    std::uint64_t total = 0;
    for (const auto& body : bodies) {
        const auto reply = client.call(http::verb::post, "/api/v1/apps/bench/domains/import", body);
        // rows counts only what each reply reports as added. total is overwritten on each reply,
        // so it ends as the last reply's total_domains.
        rows += reply["added"].size();
        total = reply["total_domains"].get<std::uint64_t>();
    }
    const double import_ms = ms_since(start);
    const double import_rate = static_cast<double>(rows) / (import_ms / 1000);
    fmt::print(
        "import: {} domains in {} requests of at most {} bytes -> {} rows (total {}) in {:.0f} ms, "
        "{:.0f} rows/s\n",
        kDomains, bodies.size(), largest, rows, total, import_ms, import_rate);
    const double raw_after = raw_rows_per_second(dir / "raw.sqlite3", kRawRows);
    fmt::print("reference after: raw SQLite, one-row commits: {} more rows at {:.0f} rows/s\n", kRawRows, raw_after);
    // raw / import_rate is the import's time per row over the reference's time per row. For
    // example, 10,000 raw rows/s against 8,000 imported rows/s gives 1.25x.
    const double raw = (raw_before + raw_after) / 2;
    fmt::print("import vs reference: {:.2f}x the time per row (goal: at most 1.5x)\n", raw / import_rate);

    start = Clock::now();
    std::size_t pages = 0;
    std::size_t seen = 0;
    double slowest_page = 0;
    // The loop ends on the first empty page. With 100,000 rows that happens at offset 100,000,
    // after 101 requests.
    for (std::uint64_t offset = 0;; offset += kPageLimit) {
        const auto page_start = Clock::now();
        const auto target = fmt::format("/api/v1/apps/bench/rules/domains?offset={}&limit={}", offset, kPageLimit);
        const auto page = client.call(http::verb::get, target);
        // The empty closing request is included, both in the slowest time and as the "+ 1" in the
        // per-page division below.
        slowest_page = std::max(slowest_page, ms_since(page_start));
        if (page["items"].empty()) {
            break;
        }
        seen += page["items"].size();
        ++pages;
    }
    const double list_ms = ms_since(start);
    fmt::print("list: {} pages of {} ({} rows) in {:.0f} ms, {:.2f} ms per page, slowest {:.1f} ms\n", pages,
               kPageLimit, seen, list_ms, list_ms / static_cast<double>(pages + 1), slowest_page);

    // "%25" is the URL encoding of a literal percent sign.
    for (const std::string_view q : {"host-4242.", "zone-7.", "%25", "no-such-name"}) {
        start = Clock::now();
        const auto page = client.call(http::verb::get, fmt::format("/api/v1/apps/bench/rules/domains?q={}", q));
        fmt::print("search q={}: total {}, {} items in {:.1f} ms\n", q, page["total"].get<std::uint64_t>(),
                   page["items"].size(), ms_since(start));
    }
    start = Clock::now();
    // found.size() counts the elements of the top-level JSON value of the reply.
    const auto found = client.call(http::verb::get, "/api/v1/search/ip?query=10.0.0.1");
    fmt::print("search/ip over {} stored rules: {} results in {:.1f} ms\n", total, found.size(), ms_since(start));

    // Signals the server task through the channel it subscribed to, then blocks until that task
    // has ended.
    shutdown.send({});
    runtime.block_on(server.join());
}

}  // namespace

// mkdtemp overwrites the trailing XXXXXX in place, which is why it is given the string's writable
// buffer.
int main(int argc, char** argv) {
    std::string pattern =
        ((argc > 1 ? std::filesystem::path(argv[1]) : std::filesystem::temp_directory_path()) / "api-bench-XXXXXX")
            .string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        fmt::print(stderr, "cannot make a directory from {}\n", pattern);
        return 1;
    }
    const std::filesystem::path dir = pattern;
    int status = 0;
    try {
        run(dir);
    } catch (const std::exception& error) {
        fmt::print(stderr, "failed: {}\n", error.what());
        status = 1;
    }
    // Runs on both the normal and the std::exception path, so the databases made in the directory
    // are removed either way.
    std::filesystem::remove_all(dir);
    return status;
}
