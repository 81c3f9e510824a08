// The route table, its fallbacks and the layers, through a real HTTP client against the server.
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <future>
#include <gtest/gtest.h>

#include "api/json_response.hpp"
#include "api/models.hpp"
#include "api/service.hpp"
#include "api_state_fixture.hpp"
#include "api_test_support.hpp"
#include "async/sleep.hpp"
#include "async/task.hpp"
#include "support/log_capture.hpp"
#include "support/run_program.hpp"

namespace tarnwick::api::testing {
namespace {

using tarnwick::testing::LogCapture;
using tarnwick::testing::LogRecord;

// Checks the router through a TestServer, using http_request, raw sockets and curl as clients. The
// server runs the API's own routes plus a few test routes. The tests cover exact route matching,
// the two kinds of 404, 405 answers with their Allow lists, CORS preflights, and percent-decoding
// of path parameters. They also cover transfer codings, the request and response log lines, and
// how failed or cancelled handlers end. The fixture builds a one-thread runtime, a state fixture
// holding app a, and the server, in that order. kAllowOrigin names the CORS header checked on
// fallback and preflight answers.
constexpr std::string_view kAllowOrigin = "access-control-allow-origin";

// The API's own routes, plus one that answers 200 and one whose handler fails with a chain.
Router test_router(const ApiState& state) {
    Router r = router(state);
    // Routes given to route are matched under /api/v1; the tests reach /test/ok at
    // /api/v1/test/ok.
    r.route("GET", "/test/ok", answer_ok);
    r.route("POST", "/test/ok", answer_ok);
    // The unreachable co_return makes the lambda a coroutine. The exception therefore goes to the
    // returned task's promise instead of escaping the call.
    r.route("GET", "/test/fail", [](ApiRequest&) -> Task<ApiResponse> {
        // context wraps the message, so the chain reads "cannot reload nft routes: no such table:
        // app_rules", as the internal-error test expects in the log.
        throw Error("no such table: app_rules").context("cannot reload nft routes");
        co_return ApiResponse{};
    });
    // Ends as a handler does whose wait was cancelled under it: a timer's or a channel's.
    r.route("GET", "/test/cancelled/{by}", [](ApiRequest& request) -> Task<ApiResponse> {
        // A by of "timer" throws operation_aborted; any other value throws channel_cancelled.
        throw boost::system::system_error(request.path_text("by") == "timer"
                                              ? boost::system::error_code(boost::asio::error::operation_aborted)
                                              : boost::asio::experimental::error::channel_cancelled);
        co_return ApiResponse{};
    });
    r.route("GET", "/test/echo/{name}", [](ApiRequest& request) -> Task<ApiResponse> {
        co_return json_response_of(StatusResponse{request.path_text("name")});
    });
    // path_i64 parses the segment, so a bad number is refused before this handler answers. The
    // reply echoes the parsed value, not the text: %2B12 comes back as "12".
    r.route("GET", "/test/id/{id}", [](ApiRequest& request) -> Task<ApiResponse> {
        co_return json_response_of(StatusResponse{std::to_string(request.path_i64("id"))});
    });
    return r;
}

class RouterTest : public ::testing::Test {
protected:
    LogCapture log{log::Level::Info};
    Runtime runtime{1};
    StateFixture fixture{runtime, config_with_apps({"a"})};
    // Built after fixture because test_router needs its state; declared last, it is also destroyed
    // first.
    TestServer server{test_router(fixture.state())};

    // Forwards to http_request on the server's port, with any extra headers sent as given.
    HttpReply request(const std::string& method, const std::string& target, const std::string& body = {},
                      const std::vector<std::pair<std::string, std::string>>& headers = {}) {
        return http_request(server.port(), method, target, body, headers);
    }
};

TEST_F(RouterTest, EveryRouteReachesItsHandler) {
    // Requests without a body or a query: each answer is its own handler's, none a fallback's. (The
    // route reload runs nft, whose exit can interrupt this client's read; the endpoint tests have it.)
    const struct {
        std::string method;
        std::string target;
        unsigned status;
        std::string body;
    } routes[] = {
        {"GET", "/api/v1/health", 200, R"({"status":"ok"})"},
        {"GET", "/api/v1/version", 200, R"({"version":"0.0.0-dev"})"},
        {"PUT", "/api/v1/config", 400, R"({"error":"Expected request with `Content-Type: application/json`"})"},
        {"GET", "/api/v1/search/ip", 400, R"({"error":"query parameter is required"})"},
        {"POST", "/api/v1/dns/cache/clear", 200, R"({"enabled":true,"memory_removed":0,"redis_removed":null})"},
        {"POST", "/api/v1/apps/a/restart", 200, R"({"app":"a","status":"restart-requested"})"},
        {"POST", "/api/v1/apps/a/domains/import", 400,
         R"({"error":"Expected request with `Content-Type: application/json`"})"},
        {"GET", "/api/v1/apps/a/rules/domains", 200,
         R"({"app":"a","kind":"domains","total":0,"offset":0,"limit":200,"items":[]})"},
        {"POST", "/api/v1/apps/a/rules/domains", 400,
         R"({"error":"Expected request with `Content-Type: application/json`"})"},
        {"DELETE", "/api/v1/apps/a/rules/domains", 400,
         R"({"error":"Expected request with `Content-Type: application/json`"})"},
        {"PATCH", "/api/v1/apps/a/rules/ips/7", 400,
         R"({"error":"Expected request with `Content-Type: application/json`"})"},
        {"POST", "/api/v1/service/restart", 200, R"({"status":"restart-requested"})"},
    };
    // Every reply must be JSON, the 400s from requests without a body included.
    for (const auto& route : routes) {
        SCOPED_TRACE(route.method + " " + route.target);
        const auto reply = request(route.method, route.target);
        EXPECT_EQ(reply.status, route.status);
        EXPECT_EQ(reply.body, route.body);
        EXPECT_EQ(reply.header("content-type"), "application/json");
    }
    // Only the start of the config body, app a with its /bin/true command, is compared.
    const auto config = request("GET", "/api/v1/config");
    EXPECT_EQ(config.status, 200u);
    EXPECT_TRUE(config.body.starts_with(R"({"apps":[{"name":"a","command":"/bin/true",)")) << config.body;
}

TEST_F(RouterTest, Fallbacks) {
    // Paths under /api/v1 that match no route get "unknown api route". Any other path, /api and
    // /api/v1x included, gets "unknown route". Matching is exact: a trailing slash, an empty
    // segment, an extra segment or an encoded letter (h%65alth) does not match health. A known
    // path with another method gets 405, with Allow listing that route's methods, for example
    // "GET, POST, DELETE". Methods are matched case-sensitively, so get is refused. A query string
    // does not change the match, and HEAD's 405 has no body.
    const struct {
        std::string method;
        std::string target;
        unsigned status;
        std::string body;
        std::string allow;
    } cases[] = {
        {"GET", "/api/v1", 404, R"({"error":"unknown api route"})", "<none>"},
        {"GET", "/api/v1/", 404, R"({"error":"unknown api route"})", "<none>"},
        {"GET", "/api/v1/nothing", 404, R"({"error":"unknown api route"})", "<none>"},
        {"GET", "/api/v1/health/", 404, R"({"error":"unknown api route"})", "<none>"},
        {"GET", "/api/v1/apps//restart", 404, R"({"error":"unknown api route"})", "<none>"},
        {"GET", "/api/v1/h%65alth", 404, R"({"error":"unknown api route"})", "<none>"},
        {"GET", "/api/v1/apps/a/rules/ips/7/8", 404, R"({"error":"unknown api route"})", "<none>"},
        {"GET", "/", 404, R"({"error":"unknown route"})", "<none>"},
        {"GET", "/health", 404, R"({"error":"unknown route"})", "<none>"},
        {"GET", "/api/v1x/health", 404, R"({"error":"unknown route"})", "<none>"},
        {"GET", "/api", 404, R"({"error":"unknown route"})", "<none>"},
        {"DELETE", "/api/v1/health", 405, R"({"error":"method not allowed"})", "GET"},
        {"HEAD", "/api/v1/health", 405, "", "GET"},
        {"BREW", "/api/v1/health", 405, R"({"error":"method not allowed"})", "GET"},
        {"get", "/api/v1/health", 405, R"({"error":"method not allowed"})", "GET"},
        {"POST", "/api/v1/config", 405, R"({"error":"method not allowed"})", "GET, PUT"},
        {"PATCH", "/api/v1/apps/a/rules/domains", 405, R"({"error":"method not allowed"})", "GET, POST, DELETE"},
        {"GET", "/api/v1/apps/a/rules/ips/7", 405, R"({"error":"method not allowed"})", "PATCH"},
        {"GET", "/api/v1/apps/a/restart?x=1", 405, R"({"error":"method not allowed"})", "POST"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        const auto reply = request(c.method, c.target);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.body);
        EXPECT_EQ(reply.header("allow"), c.allow);
        // 404 and 405 answers carry the CORS origin header too.
        EXPECT_EQ(reply.header(std::string(kAllowOrigin)), "*");
    }
}

TEST_F(RouterTest, PathParametersArePercentDecoded) {
    // Parameters are decoded after matching, so %2F inside a segment becomes a slash in the value,
    // and + stays a plus. %FF decodes to a byte that is not valid UTF-8, which is refused with
    // 400. path_i64 takes the whole signed 64-bit range, -9223372036854775808 included, and
    // refuses one past either end.
    const struct {
        std::string target;
        unsigned status;
        std::string body;
    } cases[] = {
        {"/api/v1/test/echo/a%20b%2Fc+d", 200, R"({"status":"a b/c+d"})"},
        {"/api/v1/test/echo/%C3%A4", 200, R"({"status":"ä"})"},
        {"/api/v1/test/echo/%FF", 400,
         R"({"error":"invalid path parameter `name`: not valid UTF-8 after percent-decoding"})"},
        {"/api/v1/test/id/-9223372036854775808", 200, R"({"status":"-9223372036854775808"})"},
        {"/api/v1/test/id/%2B12", 200, R"({"status":"12"})"},
        {"/api/v1/test/id/abc", 400, R"({"error":"invalid path parameter `id`: invalid digit found in string"})"},
        {"/api/v1/test/id/9223372036854775808", 400,
         R"({"error":"invalid path parameter `id`: number too large to fit in target type"})"},
        {"/api/v1/test/id/-9223372036854775809", 400,
         R"({"error":"invalid path parameter `id`: number too small to fit in target type"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const auto reply = request("GET", c.target);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.body);
    }
}

TEST_F(RouterTest, OptionsIsAlwaysAPreflight) {
    for (const std::string target : {"/api/v1/config", "/api/v1/health", "/nothing", "/api/v1/nothing", "*"}) {
        SCOPED_TRACE(target);
        // The log is cleared for each target, so the two records checked belong to this request:
        // one on arrival, one with the status.
        log.clear();
        const auto reply = request("OPTIONS", target, {},
                                   {{"Origin", "http://dashboard.example"}, {"Access-Control-Request-Method", "PUT"}});
        EXPECT_EQ(reply.status, 200u);
        EXPECT_EQ(reply.header(std::string(kAllowOrigin)), "*");
        EXPECT_EQ(reply.header("access-control-allow-methods"), "GET,POST,PUT,PATCH,DELETE,OPTIONS");
        EXPECT_EQ(reply.header("access-control-allow-headers"), "content-type");
        EXPECT_EQ(reply.header("access-control-allow-credentials"), "<none>");
        EXPECT_EQ(reply.header("access-control-max-age"), "<none>");
        EXPECT_EQ(reply.header("allow"), "<none>");
        EXPECT_EQ(reply.body, "");
        const auto records = log.records();
        ASSERT_EQ(records.size(), 2u);
        EXPECT_TRUE(records[0].message.ends_with("method=OPTIONS path=" + target)) << records[0].message;
        EXPECT_NE(records[1].message.find("status=200 OK"), std::string::npos) << records[1].message;
    }
}

// curl, a separate client, gets the same preflight and 405 on the wire, with header names spelled
// as the server writes them.
TEST_F(RouterTest, CurlPreflightAndMethodFallback) {
    const auto url = fmt::format("http://127.0.0.1:{}/api/v1/config", server.port());
    const auto preflight = tarnwick::testing::run_program(
        "/usr/bin/curl", {"curl", "-sS", "-i", "-X", "OPTIONS", "-H", "Origin: http://dashboard.example", "-H",
                          "Access-Control-Request-Method: PUT", url});
    EXPECT_EQ(preflight.status, 0) << preflight.err;
    EXPECT_TRUE(preflight.out.starts_with("HTTP/1.1 200 OK\r\n")) << preflight.out;
    EXPECT_NE(preflight.out.find("Access-Control-Allow-Methods: GET,POST,PUT,PATCH,DELETE,OPTIONS\r\n"),
              std::string::npos)
        << preflight.out;
    // /api/v1/config has only GET and PUT, so DELETE is refused.
    const auto refused = tarnwick::testing::run_program("/usr/bin/curl", {"curl", "-sS", "-i", "-X", "DELETE", url});
    EXPECT_TRUE(refused.out.starts_with("HTTP/1.1 405 Method Not Allowed\r\n")) << refused.out;
    EXPECT_NE(refused.out.find("Allow: GET, PUT\r\n"), std::string::npos) << refused.out;
    EXPECT_TRUE(refused.out.ends_with(R"({"error":"method not allowed"})")) << refused.out;
}

TEST_F(RouterTest, BothLogLinesOfARequest) {
    const auto reply = request("GET", "/api/v1/test/ok");
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.body, R"({"status":"ok"})");
    // The log names the client by address and port, so the reply's client_port must match the
    // connection that sent the request.
    const std::string client = fmt::format("127.0.0.1:{}", reply.client_port);
    const auto records = log.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0], (LogRecord{log::Level::Info, "tarnwick_core::api",
                                     "api request client=" + client + " method=GET path=/api/v1/test/ok"}));
    EXPECT_EQ(records[1].level, log::Level::Info);
    EXPECT_EQ(records[1].target, "tarnwick_core::api");
    EXPECT_TRUE(records[1].message.starts_with("api response client=" + client +
                                               " method=GET path=/api/v1/test/ok status=200 OK elapsed_ms="))
        << records[1].message;
    // elapsed_ms is the last key, so the text after the last '=' is its value. It must be a plain
    // non-negative integer, such as 0 or 12.
    const auto elapsed = records[1].message.substr(records[1].message.rfind('=') + 1);
    EXPECT_FALSE(elapsed.empty());
    EXPECT_EQ(elapsed.find_first_not_of("0123456789"), std::string::npos) << elapsed;
}

TEST_F(RouterTest, LoggedPathKeepsTheQueryString) {
    request("GET", "/api/v1/search/ip?query=10.0.0.1");
    request("GET", "/nothing?a=%20b");
    std::vector<std::string> lines;
    for (const auto& record : log.records()) {
        if (record.target == "tarnwick_core::api") {
            // Two requests give four lines, one on arrival and one with the status for each.
            // Cutting at " status=" leaves request lines whole and shortens response lines to the
            // same prefix. The query, percent escapes included, stays in the logged path.
            lines.push_back(record.message.substr(0, record.message.find(" status=")));
        }
    }
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_TRUE(lines[0].ends_with("method=GET path=/api/v1/search/ip?query=10.0.0.1")) << lines[0];
    EXPECT_TRUE(lines[1].ends_with("method=GET path=/api/v1/search/ip?query=10.0.0.1")) << lines[1];
    EXPECT_TRUE(lines[3].ends_with("method=GET path=/nothing?a=%20b")) << lines[3];
}

// An absolute-form target is routed on its path and query; the log keeps it as received.
TEST_F(RouterTest, AbsoluteFormTargetsAreRoutedOnTheirPath) {
    const struct {
        std::string target;
        unsigned status;
        std::string body;
    } cases[] = {
        {"http://127.0.0.1/api/v1/health", 200, R"({"status":"ok"})"},
        {"HTTP://example.com:8080/api/v1/test/echo/a%20b", 200, R"({"status":"a b"})"},
        {"http://x/api/v1/test/id/7?y=1", 200, R"({"status":"7"})"},
        {"http://x/api/v1/nothing", 404, R"({"error":"unknown api route"})"},
        {"http://x", 404, R"({"error":"unknown route"})"},
        {"http://x/health", 404, R"({"error":"unknown route"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const auto reply = request("GET", c.target);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.body);
    }
    bool logged_as_received = false;
    for (const auto& record : log.records()) {
        logged_as_received |= record.message.ends_with("method=GET path=http://x/api/v1/test/id/7?y=1");
    }
    EXPECT_TRUE(logged_as_received);
}

// Only chunked is decoded: a body in any other transfer coding is not read as JSON.
TEST_F(RouterTest, UnknownTransferCodingsAre501) {
    // Codings are compared case-insensitively, with or without a space after the comma. Any list
    // that puts another coding before chunked gets 501.
    const struct {
        std::string coding;
        unsigned status;
    } cases[] = {
        {"gzip, chunked", 501},
        {"deflate,chunked", 501},
        {"chunked", 200},
        {"Chunked", 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.coding);
        RawConnection connection(server.port());
        // The body is one two-byte chunk holding {}, then the last chunk. Only the status line and
        // headers are read here.
        connection.send("POST /api/v1/test/ok HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: " + c.coding +
                        "\r\n\r\n2\r\n{}\r\n0\r\n\r\n");
        const auto reply = connection.read_until("\r\n\r\n");
        EXPECT_TRUE(reply.starts_with(fmt::format("HTTP/1.1 {} ", c.status))) << reply;
    }
    // A second connection, read until the server closes it, shows the whole 501 answer, with a
    // plain-text body rather than JSON.
    RawConnection coded(server.port());
    coded.send("POST /api/v1/test/ok HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n");
    const auto refusal = coded.read_to_close();
    EXPECT_TRUE(refusal.starts_with("HTTP/1.1 501 Not Implemented\r\n")) << refusal;
    EXPECT_TRUE(refusal.ends_with("\r\n\r\nunsupported transfer coding")) << refusal;
}

TEST_F(RouterTest, InternalErrorShowsOnlyItsShortText) {
    const auto reply = request("GET", "/api/v1/test/fail");
    EXPECT_EQ(reply.status, 500u);
    EXPECT_EQ(reply.body, R"({"error":"internal server error"})");
    const auto records = log.records();
    // Three records: the request line, the error and the response line. The error has its own
    // target and Error level and carries the full context chain, while the client gets only the
    // short text.
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[1], (LogRecord{log::Level::Error, "tarnwick_core::api::error",
                                     "api request failed: cannot reload nft routes: no such table: app_rules"}));
    EXPECT_NE(records[2].message.find("status=500 Internal Server Error"), std::string::npos);
}

// Collects the message text of each captured record, in capture order.
std::vector<std::string> messages(const LogCapture& capture) {
    std::vector<std::string> out;
    for (const auto& record : capture.records()) {
        out.push_back(record.message);
    }
    return out;
}

// A request's task, as a connection runs it, minus the connection.
Task<void> serve_request(const Router& router, std::string target) {
    // target is taken by value, so it lives in the coroutine frame across suspension. router is a
    // reference, so the caller must keep it alive until the task ends, as the test does by joining
    // before r goes out of scope.
    ApiRequest request{.method = "GET", .target = std::move(target)};
    co_await router.serve(request);
}

TEST_F(RouterTest, ACancelledHandlerEndsItsTaskAsCancelledWithoutAnAnswer) {
    // The promise lets the test cancel only once the handler is inside its sleep, so the
    // cancellation lands mid-wait rather than before routing.
    std::promise<void> started;
    Router r;
    r.route("GET", "/slow", [&started](ApiRequest&) -> Task<ApiResponse> {
        started.set_value();
        // Sixty seconds is far longer than the test runs, so only the cancellation ends this wait.
        co_await sleep_for(std::chrono::seconds(60));
        co_return ApiResponse{};
    });
    const auto task = spawn_task(runtime.executor(), "request", serve_request(r, "/api/v1/slow"));
    started.get_future().wait();
    task.cancel();

    // The task ends as Cancelled, not as failed, and only the request line is logged: there is no
    // response line and no error record.
    EXPECT_EQ(runtime.block_on(task.join()), TaskOutcome::Cancelled);
    const auto lines = messages(log);
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
    EXPECT_TRUE(lines[0].starts_with("api request ")) << lines[0];
}

TEST_F(RouterTest, ACancelledHandlerClosesTheConnectionWithoutA500) {
    for (const std::string by : {"timer", "channel"}) {
        SCOPED_TRACE(by);
        log.clear();
        RawConnection connection(server.port());
        connection.send("GET /api/v1/test/cancelled/" + by + " HTTP/1.1\r\nHost: x\r\n\r\n");

        // An empty read up to the close means the server sent no status line at all, neither a 500
        // nor anything else, before closing.
        EXPECT_EQ(connection.read_to_close(), "");
        // Anything the request logs comes before the close.
        const auto lines = messages(log);
        ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
        EXPECT_TRUE(lines[0].ends_with("path=/api/v1/test/cancelled/" + by)) << lines[0];
    }
}

}  // namespace
}  // namespace tarnwick::api::testing
