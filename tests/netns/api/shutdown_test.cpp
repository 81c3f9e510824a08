// The server's life: binding, the listening line, the time limit on a request head, and the
// graceful shutdown that closes idle and half-sent connections and finishes the request in flight.
#include <algorithm>
#include <atomic>
#include <boost/asio/thread_pool.hpp>
#include <condition_variable>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

#include "api/json_response.hpp"
#include "api/models.hpp"
#include "api/service.hpp"
#include "api_state_fixture.hpp"
#include "api_test_support.hpp"
#include "async/async_mutex.hpp"
#include "async/run_blocking.hpp"
#include "common/error.hpp"
#include "support/log_capture.hpp"

namespace tarnwick::api::testing {
namespace {

using tarnwick::testing::LogCapture;

// Scans every record captured so far and wants an exact, whole-message match, so a prefix or a
// longer message does not count; with no records it returns false.
bool logged(const LogCapture& log, std::string_view message) {
    for (const auto& record : log.records()) {
        if (record.message == message) {
            return true;
        }
    }
    return false;
}

// POST /api/v1/test/slow tells `entered` that it runs, then waits until `gate` is free.
struct SlowRoute {
    // The test takes this lock before the server starts, so the handler's lock() suspends until
    // the test calls unlock() on its held guard.
    AsyncMutex gate;
    // A promise can be set only once, so each SlowRoute serves a single slow request.
    std::promise<void> entered;
};

// Routes are registered without the /api/v1 prefix that the requests below carry.
Router ok_router() {
    Router r;
    r.route("GET", "/test/ok", answer_ok);
    return r;
}

// The handler captures `slow` by reference, so the SlowRoute must outlive the server built from
// this router.
Router slow_router(SlowRoute& slow) {
    Router r = ok_router();
    r.route("POST", "/test/slow", [&slow](ApiRequest&) -> Task<ApiResponse> {
        slow.entered.set_value();
        // The guard holds the gate until the coroutine ends; the answer is built only after the
        // test has released its own hold.
        auto passed = co_await slow.gate.lock();
        co_return json_response_of(StatusResponse{"finished"});
    });
    return r;
}

TEST(ApiShutdownTest, ClosesIdleAndHalfSentConnectionsAndFinishesTheOneInFlight) {
    LogCapture log{log::Level::Info};
    SlowRoute slow;
    // Taking the gate first is what keeps the slow handler waiting for as long as the test needs.
    auto held = slow.gate.try_lock();
    ASSERT_TRUE(held);
    TestServer server{slow_router(slow)};

    // An idle keep-alive connection after one answer, one with half a head, one with nothing.
    RawConnection idle(server.port());
    // A full request answered on this connection leaves it open and idle as a keep-alive
    // connection.
    idle.send("GET /api/v1/test/ok HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_NE(idle.read_until(R"({"status":"ok"})").find("200 OK"), std::string::npos);
    RawConnection half(server.port());
    // The head stops in the middle of a header name and has no blank line, so the server is left
    // reading a half-sent head.
    half.send("POST /api/v1/test/ok HTTP/1.1\r\nHost: x\r\nConte");
    // Connected but never writes a byte.
    RawConnection silent(server.port());

    // A request in flight, its handler waiting.
    auto in_flight =
        std::async(std::launch::async, [&] { return http_request(server.port(), "POST", "/api/v1/test/slow"); });
    // Shutdown must only start once the handler is running, so that the request counts as in
    // flight and not as an idle connection.
    slow.entered.get_future().wait();

    // Unlike stop(), this does not wait for the drain to finish, which is why the test can still
    // inspect the server afterwards.
    server.request_shutdown();
    // Each of the three is closed with no bytes at all: no error reply is written to idle or
    // half-sent connections.
    EXPECT_EQ(idle.read_to_close(), "");
    EXPECT_EQ(half.read_to_close(), "");
    EXPECT_EQ(silent.read_to_close(), "");
    EXPECT_TRUE(logged(log, "api server shutdown requested"));
    // The listener is already closed, so a new connection is refused rather than accepted and then
    // dropped.
    RawConnection late(server.port());
    EXPECT_FALSE(late.connected());
    EXPECT_EQ(late.connect_errno(), ECONNREFUSED);
    // The server cannot be finished yet, because the slow handler still waits on the gate.
    EXPECT_FALSE(server.finished());

    // Releasing the gate lets the in-flight handler finish, and the drain can then end.
    held->unlock();
    const auto reply = in_flight.get();
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.body, R"({"status":"finished"})");
    // A reply sent during shutdown asks the client to close, so the connection is not kept alive.
    EXPECT_EQ(reply.header("connection"), "close");
    EXPECT_EQ(server.stop(), TaskOutcome::Succeeded);
    const auto records = log.records();
    ASSERT_FALSE(records.empty());
    // The slow request's response line must be the last record, so nothing is logged after that
    // request completes.
    EXPECT_TRUE(records.back().message.starts_with("api response client=")) << records.back().message;
    EXPECT_NE(records.back().message.find("path=/api/v1/test/slow status=200 OK"), std::string::npos);
}

// head_start is 200 ms and head_read is 400 ms; neither peer below ever sends a complete head, so
// the server has to close both of them on its own.
TEST(ApiShutdownTest, HeadReadHasATimeLimit) {
    TestServer server{ok_router(), ServerTimeouts{.head_start = std::chrono::milliseconds(200),
                                                  .head_read = std::chrono::milliseconds(400)}};
    RawConnection silent(server.port());
    // read_to_close returns only once the server closes the socket; the empty string means no
    // reply was written.
    EXPECT_EQ(silent.read_to_close(), "");
    RawConnection slow_head(server.port());
    // Only the request line arrives; the blank line that would end the head never comes.
    slow_head.send("GET /api/v1/test/ok HTTP/1.1\r\n");
    EXPECT_EQ(slow_head.read_to_close(), "");
    // A prompt request still gets its answer.
    EXPECT_EQ(http_request(server.port(), "GET", "/api/v1/test/ok").status, 200u);
}

// With a 300 ms write limit, a response that the peer never reads cannot keep stop() waiting.
TEST(ApiShutdownTest, APeerThatDoesNotReadCannotHoldTheDrain) {
    LogCapture log{log::Level::Info};
    Router r;
    r.route("GET", "/test/big", [](ApiRequest&) -> Task<ApiResponse> {
        ApiResponse big;
        big.content_type = "text/plain";
        // The body is 64 * 1024 * 1024 = 67108864 bytes, far more than socket buffers can take in,
        // so the write blocks while the peer does not read.
        big.body.assign(64 * 1024 * 1024, 'x');
        co_return big;
    });
    TestServer server{std::move(r), ServerTimeouts{.write = std::chrono::milliseconds(300)}};
    RawConnection reader_that_never_reads(server.port());
    reader_that_never_reads.send("GET /api/v1/test/big HTTP/1.1\r\nHost: x\r\n\r\n");
    // Spins until the response has been logged, so that stop() is called while the big write is
    // blocked.
    while (!std::ranges::any_of(log.records(),
                                [](const auto& record) { return record.message.starts_with("api response "); })) {
        std::this_thread::yield();
    }
    EXPECT_EQ(server.stop(), TaskOutcome::Succeeded);
}

// A trickling body would keep the drain for ever: each byte comes well within the limit of a
// piece. Once the stop begins, the rest of the body has a deadline of its own.
TEST(ApiShutdownTest, ABodyStillTricklingWhenTheStopBeginsIsRefusedAtItsDeadline) {
    LogCapture log{log::Level::Info};
    std::promise<void> reading;
    Router r;
    r.route("PUT", "/test/update", [&reading](ApiRequest& request) -> Task<ApiResponse> {
        reading.set_value();
        const auto body = co_await read_rule_update_request(request);
        co_return json_response_of(StatusResponse{std::to_string(body.value.size())});
    });
    // body_piece is 10 s, so a byte every 50 ms never trips it; drain_body at 300 ms is the limit
    // that must end the read, well before the 3 s drain limit.
    TestServer server{std::move(r), ServerTimeouts{.body_piece = std::chrono::seconds(10),
                                                   .drain_body = std::chrono::milliseconds(300),
                                                   .drain = std::chrono::seconds(3)}};
    RawConnection trickle(server.port());
    // Only the 10 bytes `{"value":"` of the 100000 announced are sent; at one byte per 50 ms the
    // remaining 99990 would take about 83 minutes.
    trickle.send(
        "PUT /api/v1/test/update HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
        "Content-Length: 100000\r\n\r\n{\"value\":\"");
    // Shutdown must start while the handler is already reading the body.
    reading.get_future().wait();
    std::atomic<bool> answered{false};
    // The slow peer itself: one byte every 50 ms, for far longer than the deadline.
    std::thread sender([&] {
        while (!answered) {
            // MSG_NOSIGNAL keeps a send to a closed socket from raising SIGPIPE in the test
            // process; once the server has closed, send fails and the thread ends.
            if (::send(trickle.fd(), "x", 1, MSG_NOSIGNAL) != 1) {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    server.request_shutdown();
    const auto reply = trickle.read_to_close();
    // Set only after the reply is complete, so the trickle goes on for the whole of the drain.
    answered = true;
    sender.join();
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 Bad Request\r\n")) << reply;
    EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos) << reply;
    EXPECT_TRUE(reply.ends_with(
        R"({"error":"Failed to buffer the request body: data was not received within the designated timeout"})"))
        << reply;
    EXPECT_EQ(server.stop(), TaskOutcome::Succeeded);
    // The absence of the drain-limit message shows that the body deadline ended the request, not
    // the 3 s drain limit.
    EXPECT_FALSE(logged(log, "api server drain did not finish within 3000 ms: closing 1 connection(s)"));
}

// A handler that does not end cannot hold the stop: past the drain's limit its connection is closed.
TEST(ApiShutdownTest, TheDrainEndsAtItsLimitEvenWhenAHandlerDoesNot) {
    LogCapture log{log::Level::Info};
    SlowRoute slow;
    auto held = slow.gate.try_lock();
    ASSERT_TRUE(held);
    // Only the 300 ms drain limit can end this stop, because `held` is never released.
    TestServer server{slow_router(slow), ServerTimeouts{.drain = std::chrono::milliseconds(300)}};
    RawConnection in_flight(server.port());
    in_flight.send("POST /api/v1/test/slow HTTP/1.1\r\nHost: x\r\n\r\n");
    slow.entered.get_future().wait();

    // stop() still succeeds after the drain limit has closed the connection.
    EXPECT_EQ(server.stop(), TaskOutcome::Succeeded);
    // The connection is closed with no reply, since the handler never produces one.
    EXPECT_EQ(in_flight.read_to_close(), "");
    EXPECT_TRUE(logged(log, "api server drain did not finish within 300 ms: closing 1 connection(s)"));
}

// A request waiting for a blocking call past the drain's limit cannot be cancelled out of it: the
// call is told to end, and the request answers with its failure before the connection closes.
TEST(ApiShutdownTest, AtTheDrainsLimitABlockingCallIsEndedAndItsRequestAnswers) {
    LogCapture log{log::Level::Info};
    // A single pool thread runs the blocking call, outside the runtime's own workers.
    boost::asio::thread_pool pool(1);
    struct Gate {
        std::promise<void> entered;
        std::mutex mutex;
        std::condition_variable changed;
        // Guarded by `mutex`; the predicate wait also covers a notify that comes before the wait
        // starts, and spurious wakeups.
        bool stopped = false;
    } gate;
    Router r;
    r.route("POST", "/test/blocking",
            [&gate, executor = Executor(pool.get_executor())](ApiRequest&) -> Task<ApiResponse> {
                co_await run_blocking(executor, [&gate] {
                    gate.entered.set_value();
                    std::unique_lock lock(gate.mutex);
                    gate.changed.wait(lock, [&gate] { return gate.stopped; });
                    // The exception is thrown from the pool thread and must reach the request as a
                    // failure of the awaited run_blocking.
                    throw Error("stopped");
                });
                co_return json_response_of(StatusResponse{"finished"});
            });
    // Passed to the server as the hook it calls at the drain limit; it sets the flag under the
    // lock and notifies after releasing it.
    const auto stop_blocking_calls = [&gate] {
        {
            const std::lock_guard lock(gate.mutex);
            gate.stopped = true;
        }
        gate.changed.notify_all();
    };
    // kDefaultMaxConnections fills the third argument so that the hook can be passed as the
    // fourth.
    TestServer server{std::move(r), ServerTimeouts{.drain = std::chrono::milliseconds(300)}, kDefaultMaxConnections,
                      stop_blocking_calls};
    RawConnection in_flight(server.port());
    in_flight.send("POST /api/v1/test/blocking HTTP/1.1\r\nHost: x\r\n\r\n");
    gate.entered.get_future().wait();

    EXPECT_EQ(server.stop(), TaskOutcome::Succeeded);
    const auto reply = in_flight.read_to_close();
    // The thrown Error becomes a 500 with a generic body; its own text goes only to the log, as
    // the last check shows.
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 500 Internal Server Error\r\n")) << reply;
    EXPECT_TRUE(reply.ends_with(R"({"error":"internal server error"})")) << reply;
    EXPECT_TRUE(logged(log, "api server drain did not finish within 300 ms: closing 1 connection(s)"));
    EXPECT_TRUE(logged(log, "api request failed: stopped"));
}

// Silent peers at the connection limit: the next request still gets its answer, long before the
// silent ones would be closed for their silence.
TEST(ApiShutdownTest, AtTheConnectionLimitASilentPeerGivesItsPlaceToTheNextRequest) {
    // The connection limit is 3 and head_start is 5 minutes, so silence timeouts cannot be what
    // frees a place during the test.
    TestServer server{ok_router(), ServerTimeouts{.head_start = std::chrono::minutes(5)}, 3};
    std::vector<std::unique_ptr<RawConnection>> silent;
    // Eight silent peers, more than twice the limit of 3.
    for (int i = 0; i < 8; ++i) {
        silent.push_back(std::make_unique<RawConnection>(server.port()));
    }
    for (int i = 0; i < 3; ++i) {
        // Each of the three requests must still be answered while every silent peer stays
        // connected.
        EXPECT_EQ(http_request(server.port(), "GET", "/api/v1/test/ok").status, 200u);
    }
    EXPECT_EQ(server.stop(), TaskOutcome::Succeeded);
}

// A connection that has sent part of its head keeps its place; the next peer waits for it to end.
TEST(ApiShutdownTest, APeerThatHasSpokenKeepsItsPlace) {
    // A limit of 1 gives the half-sent connection the only place.
    TestServer server{ok_router(), ServerTimeouts{.head_start = std::chrono::minutes(5)}, 1};
    auto half = std::make_unique<RawConnection>(server.port());
    half->send("GET /api/v1/test/ok HTTP/1.1\r\nHo");
    RawConnection waiting(server.port());
    // This request must wait, since the only place is held by a peer that has already sent bytes.
    waiting.send("GET /api/v1/test/ok HTTP/1.1\r\nHost: x\r\n\r\n");
    // Completing the head lets the first connection be answered.
    half->send("st: x\r\n\r\n");
    EXPECT_NE(half->read_until(R"({"status":"ok"})").find("200 OK"), std::string::npos);
    // Destroying the connection closes it, which frees the single place for `waiting`.
    half.reset();
    EXPECT_NE(waiting.read_until(R"({"status":"ok"})").find("200 OK"), std::string::npos);
    EXPECT_EQ(server.stop(), TaskOutcome::Succeeded);
}

class ApiServiceTest : public ::testing::Test {
protected:
    // A fixed port, so only one of these tests can bind at a time.
    static constexpr std::string_view kBind = "127.0.0.1:18080";

    LogCapture log{log::Level::Info};
    // Members are built in declaration order: fixture and shutdown both depend on runtime, so
    // runtime must come before them.
    Runtime runtime{2};
    StateFixture fixture{runtime, config_with_apps({"a"})};
    ShutdownSender shutdown = make_shutdown_channel(runtime.executor());

    // Builds a new service on each call with the same config, rules file and shutdown channel;
    // only the bind text changes.
    ApiService service(std::string_view bind) {
        return ApiService::create(runtime.executor(), runtime.blocking_executor(), bind, fixture.dir() / "t.yaml",
                                  config_with_apps({"a"}), fixture.state().dns(), {}, shutdown, fixture.rules());
    }
};

TEST_F(ApiServiceTest, ListensOnItsBindTextAndEndsOnTheShutdownChannel) {
    auto task = spawn_api_service(runtime.executor(), service(kBind), shutdown.subscribe());
    // Ready once the port answers.
    while (!RawConnection(18080).connected()) {
        ASSERT_FALSE(task.finished());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Nothing is routed at the bare prefix, so a running server answers 404.
    EXPECT_EQ(http_request(18080, "GET", "/api/v1").status, 404u);
    EXPECT_TRUE(logged(log, "api server listening on http://127.0.0.1:18080"));
    shutdown.send({});
    EXPECT_EQ(runtime.block_on(task.join()), TaskOutcome::Succeeded);
    EXPECT_TRUE(logged(log, "api server shutdown requested"));
}

TEST_F(ApiServiceTest, BindFailureEndsTheTaskWithItsChain) {
    // `taken` holds the port for the whole test, so the service's own bind fails with EADDRINUSE.
    auto taken = ApiListener::bind(runtime.executor(), kBind);
    auto task = spawn_api_service(runtime.executor(), service(kBind), shutdown.subscribe());
    EXPECT_EQ(runtime.block_on(task.join()), TaskOutcome::Failed);
    EXPECT_TRUE(logged(log,
                       "api service failed: cannot bind api server at 127.0.0.1:18080: "
                       "Address already in use (os error 98)"));
    EXPECT_FALSE(logged(log, "api server listening on http://127.0.0.1:18080"));
}

// The bind text must be a numeric address; a host name fails with the resolution error that is
// logged below.
TEST_F(ApiServiceTest, BindTextThatIsNoAddress) {
    auto task = spawn_api_service(runtime.executor(), service("localhost:8080"), shutdown.subscribe());
    EXPECT_EQ(runtime.block_on(task.join()), TaskOutcome::Failed);
    EXPECT_TRUE(logged(log,
                       "api service failed: cannot bind api server at localhost:8080: "
                       "could not resolve to any address"));
}

}  // namespace
}  // namespace tarnwick::api::testing
