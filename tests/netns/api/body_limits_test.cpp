// Request bodies through the real server: the size limit, the JSON body limit, the content-type
// gate, the body read time-out, unread bodies and 100-continue.
#include <gtest/gtest.h>

#include "api/json_response.hpp"
#include "api/models.hpp"
#include "api_test_support.hpp"
#include "support/log_capture.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace tarnwick::api::testing {
namespace {

using tarnwick::testing::LogCapture;

// The JSON reader's limit, 2 MiB: a body of exactly this many bytes is read and one byte more is
// refused with 400, well below the server's own 8 MiB bound on a declared length.
constexpr std::size_t kJsonLimit = 2'097'152;

// PUT /api/v1/test/update reads a RuleUpdateRequest and answers with its value's length; GET
// /api/v1/test/ok reads nothing.
Router body_router() {
    Router r;
    // Answers the decoded value's length, so a body from update_body_of_size(n) answers n - 12:
    // the twelve bytes of the empty frame are not part of the value.
    r.route("PUT", "/test/update", [](ApiRequest& request) -> Task<ApiResponse> {
        const auto body = co_await read_rule_update_request(request);
        co_return json_response_of(StatusResponse{std::to_string(body.value.size())});
    });
    r.route("POST", "/test/ok", answer_ok);
    r.route("GET", "/test/ok", answer_ok);
    return r;
}

// {"value":"xxx..."} of exactly `size` bytes.
std::string update_body_of_size(std::size_t size) {
    // Precondition: size is at least 12. The x's go in at offset 10, just after the opening quote
    // of the value; e.g. size 15 gives {"value":"xxx"}.
    const std::string frame = R"({"value":""})";
    std::string body = frame;
    body.insert(10, std::string(size - frame.size(), 'x'));
    return body;
}

const std::vector<std::pair<std::string, std::string>> kJson = {{"Content-Type", "application/json"}};

class BodyTest : public ::testing::Test {
protected:
    // Declared before the server, so the capture is live for everything the server logs and
    // outlives the server's stop in its destructor.
    LogCapture log{log::Level::Info};
    TestServer server{body_router()};

    std::string last_response_line() {
        // Keeps the last matching record, so the latest request's line wins; an empty string means
        // no response was logged.
        std::string line;
        for (const auto& record : log.records()) {
            if (record.message.starts_with("api response ")) {
                line = record.message;
            }
        }
        return line;
    }
};

TEST_F(BodyTest, JsonBodyLimitAtItsEdge) {
    const std::string target = "/api/v1/test/update";
    const auto at_limit = http_request(server.port(), "PUT", target, update_body_of_size(kJsonLimit), kJson);
    EXPECT_EQ(at_limit.status, 200u);
    EXPECT_EQ(at_limit.body, fmt::format(R"({{"status":"{}"}})", kJsonLimit - 12));

    // The reply to a body one byte over comes from the reader's buffer limit, not from the
    // server's head checks.
    const auto over = http_request(server.port(), "PUT", target, update_body_of_size(kJsonLimit + 1), kJson);
    EXPECT_EQ(over.status, 400u);
    EXPECT_EQ(over.body, R"({"error":"Failed to buffer the request body: length limit exceeded"})");
}

TEST_F(BodyTest, ChunkedBodyOverTheJsonLimit) {
    RawConnection connection(server.port());
    // Three 1 MiB chunks make 3 MiB, past the 2 MiB JSON limit; no closing zero chunk is sent, so
    // the refusal has to come while the body is still arriving.
    const std::string chunk(1024 * 1024, ' ');
    connection.send(
        "PUT /api/v1/test/update HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
        "Transfer-Encoding: chunked\r\n\r\n");
    for (int i = 0; i < 3; ++i) {
        connection.send(fmt::format("{:x}\r\n", chunk.size()) + chunk + "\r\n");
    }
    // read_until stops at the closing brace of the JSON error, since the connection may stay open
    // and read_to_close would wait for the client time-out.
    const auto reply = connection.read_until("}");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 Bad Request\r\n")) << reply.substr(0, 100);
    EXPECT_TRUE(reply.ends_with(R"({"error":"Failed to buffer the request body: length limit exceeded"})"));
}

// A chunk's header line and the trailer are bounded like a request head: past 8192 bytes the body
// cannot be read, and the connection closes after the answer.
TEST_F(BodyTest, ChunkHeaderLineAndTrailerAreBoundedLikeAHead) {
    const std::string body = R"({"value":"x"})";
    const std::string refused =
        R"({"error":"Failed to buffer the request body: chunk header line or trailer longer than 8192 bytes"})";
    const auto with_trailer = [&](std::size_t size) {
        return fmt::format("{:x}\r\n{}\r\n0\r\nX-Trailer: {}\r\n\r\n", body.size(), body, std::string(size, 't'));
    };
    const auto with_extension = [&](std::size_t size) {
        return fmt::format("{:x};ext={}\r\n{}\r\n0\r\n\r\n", body.size(), std::string(size, 'e'), body);
    };
    // 8000 bytes stays under the 8192 bound, while 9000 and 70000 exceed it, both in a trailer
    // field and in a chunk extension.
    for (const std::size_t size : {8'000u, 9'000u, 70'000u}) {
        for (const auto& [shape, chunked] :
             {std::pair{"trailer", with_trailer(size)}, {"extension", with_extension(size)}}) {
            SCOPED_TRACE(fmt::format("{} of {} bytes", shape, size));
            RawConnection connection(server.port());
            connection.send(
                "PUT /api/v1/test/update HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                "Transfer-Encoding: chunked\r\n\r\n" +
                chunked);
            if (size < 8192) {
                // Below the bound the connection stays open, so the read stops at the answer
                // instead of waiting for a close.
                const auto reply = connection.read_until(R"({"status":"1"})");
                EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
                EXPECT_EQ(reply.find("Connection: close\r\n"), std::string::npos) << reply;
                continue;
            }
            const auto reply = connection.read_to_close();
            EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 Bad Request\r\n")) << reply;
            EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos) << reply;
            EXPECT_TRUE(reply.ends_with(refused)) << reply;
        }
    }
}

TEST_F(BodyTest, HeadOverTheLimitIs431) {
    RawConnection connection(server.port());
    // A 9000-byte header alone exceeds the 8192-byte head bound, so the server answers 431 before
    // routing and then closes.
    connection.send("GET /api/v1/test/ok HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(9'000, 'h') + "\r\n\r\n");
    const auto reply = connection.read_to_close();
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n")) << reply;
    EXPECT_TRUE(reply.ends_with("\r\n\r\nrequest head too large")) << reply;
}

TEST_F(BodyTest, DeclaredLengthAboveTheServerLimitIs413) {
    RawConnection connection(server.port());
    // 8388609 is one byte over 8 MiB; the refusal rests on the declared length alone, no body byte
    // is sent, and the access log line still records the 413.
    connection.send("POST /api/v1/test/ok HTTP/1.1\r\nHost: x\r\nContent-Length: 8388609\r\n\r\n");
    const auto reply = connection.read_to_close();
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 413 Payload Too Large\r\n")) << reply;
    EXPECT_NE(reply.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos) << reply;
    EXPECT_TRUE(reply.ends_with("\r\n\r\nlength limit exceeded")) << reply;
    EXPECT_NE(last_response_line().find(" status=413 Payload Too Large elapsed_ms="), std::string::npos);
}

TEST_F(BodyTest, DeclaredLengthAtTheServerLimitReachesTheHandler) {
    // The handler reads nothing and answers at once; the body never comes.
    RawConnection connection(server.port());
    // Exactly 8 MiB passes the head check; the answer closes the connection, since the declared
    // body is left unread on the socket.
    connection.send("POST /api/v1/test/ok HTTP/1.1\r\nHost: x\r\nContent-Length: 8388608\r\n\r\n");
    const auto reply = connection.read_until(R"({"status":"ok"})");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
    EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos) << reply;
}

TEST_F(BodyTest, AJsonBodyBetweenTheLimitsIsRefusedByTheReader) {
    RawConnection connection(server.port());
    // 4,000,000 bytes lies between the 2 MiB JSON limit and the 8 MiB server limit: the head is
    // accepted and the reader refuses on the declared length without waiting for the body, which
    // is never sent.
    connection.send(
        "PUT /api/v1/test/update HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
        "Content-Length: 4000000\r\n\r\n");
    const auto reply = connection.read_until("}");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 Bad Request\r\n")) << reply;
    EXPECT_TRUE(reply.ends_with(R"({"error":"Failed to buffer the request body: length limit exceeded"})"));
}

TEST_F(BodyTest, GetWithABodyThatNeverComesIsAnsweredAtOnce) {
    RawConnection connection(server.port());
    // The handler reads nothing, so the missing 100 bytes are never waited for.
    connection.send("GET /api/v1/test/ok HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n");
    const auto reply = connection.read_until(R"({"status":"ok"})");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
    EXPECT_TRUE(reply.ends_with(R"({"status":"ok"})"));
}

TEST_F(BodyTest, BodyThatStallsIsRefusedWithTheTimeoutText) {
    RawConnection connection(server.port());
    // Nine of the 20 declared bytes are sent and the rest never come; read_to_close sees the
    // server's default body time-out, which must end before the client's 20-second receive
    // time-out or "<timeout>" would spoil ends_with.
    connection.send(
        "PUT /api/v1/test/update HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
        "Content-Length: 20\r\n\r\n{\"value\":");
    const auto reply = connection.read_to_close();
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 Bad Request\r\n")) << reply;
    EXPECT_TRUE(reply.ends_with(
        R"({"error":"Failed to buffer the request body: data was not received within the designated timeout"})"))
        << reply;
}

// Every piece comes well within its own limit, yet the whole body is slower than its pace: it is
// refused once the pace asks for all of it. A body that keeps the pace is read.
TEST(BodyPaceTest, ABodySlowerThanItsPaceIsRefusedAtItsDeadline) {
    using namespace std::chrono_literals;
    const std::string head = "PUT /api/v1/test/update HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n";
    const std::string whole = R"({"value":"x"})";
    const struct {
        const char* name;
        // Both cases fall due at 1.3 s: 300 ms grace plus 100 bytes at 100 per second, or, for
        // chunked, the 2 MiB JSON limit at 2 MiB per second.
        BodySchedule schedule;  // due in 1.3 s in all
        std::string slow_start;
        std::string trickled;
        std::string at_once;
    } cases[] = {
        {"declared length",
         {.grace = 300ms, .min_rate = 100},
         head + "Content-Length: 100\r\n\r\n{\"value\":\"",
         "x",
         head + "Content-Length: 13\r\n\r\n" + whole},
        // held to the JSON reader's limit
        {"chunked",
         {.grace = 300ms, .min_rate = kJsonLimit},
         head + "Transfer-Encoding: chunked\r\n\r\na\r\n{\"value\":\"\r\n",
         "1\r\nx\r\n",
         head + "Transfer-Encoding: chunked\r\n\r\nd\r\n" + whole + "\r\n0\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A server per case, because the body schedule is a server-wide setting.
        TestServer server{body_router(), ServerTimeouts{.body_schedule = c.schedule}};

        // A body sent whole under the same schedule is read, so the refusal below comes from the
        // pace, not from the schedule itself.
        RawConnection fast(server.port());
        fast.send(c.at_once);
        EXPECT_TRUE(fast.read_until(R"({"status":"1"})").starts_with("HTTP/1.1 200 OK\r\n"));

        RawConnection slow(server.port());
        slow.send(c.slow_start);
        // One piece every 50 ms is about 20 bytes a second, short of the 100 bytes or 2 MiB due by
        // 1.3 s. Declared after slow, the trickle stops before that socket closes.
        Trickle trickle(slow.fd(), c.trickled, 50ms);
        const auto reply = slow.read_to_close();
        EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 Bad Request\r\n")) << reply;
        EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos) << reply;
        EXPECT_TRUE(reply.ends_with(
            R"({"error":"Failed to buffer the request body: data was not received within the designated timeout"})"))
            << reply;
    }
}

TEST_F(BodyTest, ContentTypeGate) {
    // Types other than application/json and its charset=utf-8 or +json forms are refused, and
    // every refusal uses the same text.
    const struct {
        std::vector<std::pair<std::string, std::string>> headers;
        unsigned status;
        std::string body;
    } cases[] = {
        {{}, 400, R"({"error":"Expected request with `Content-Type: application/json`"})"},
        {{{"Content-Type", "text/json"}}, 400, R"({"error":"Expected request with `Content-Type: application/json`"})"},
        {{{"Content-Type", "application/json; charset=\xC3\xA4"}},
         400,
         R"({"error":"Expected request with `Content-Type: application/json`"})"},
        {{{"Content-Type", "application/json; charset=utf-8"}}, 200, R"({"status":"1"})"},
        {{{"Content-Type", "application/merge-patch+json"}}, 200, R"({"status":"1"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.headers.empty() ? "none" : c.headers[0].second);
        const auto reply = http_request(server.port(), "PUT", "/api/v1/test/update", R"({"value":"x"})", c.headers);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.body);
    }
    // The gate comes before the body: an empty body without a type is refused for its type.
    const auto empty = http_request(server.port(), "PUT", "/api/v1/test/update");
    EXPECT_EQ(empty.body, R"({"error":"Expected request with `Content-Type: application/json`"})");
    // With the type given, the same empty body reaches the JSON parser and fails at column 0.
    const auto empty_json = http_request(server.port(), "PUT", "/api/v1/test/update", {}, kJson);
    EXPECT_EQ(empty_json.body,
              R"({"error":"Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0"})");
}

TEST_F(BodyTest, ExpectContinueGetsItsInterimAnswer) {
    RawConnection connection(server.port());
    connection.send(
        "PUT /api/v1/test/update HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
        "Content-Length: 13\r\nExpect: 100-continue\r\n\r\n");
    // The interim 100 Continue must come alone, before any body byte is sent, or the comparison
    // fails.
    EXPECT_EQ(connection.read_until("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
    connection.send(R"({"value":"x"})");
    const auto reply = connection.read_until(R"({"status":"1"})");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
}

TEST_F(BodyTest, KeepAliveAfterAConsumedBody) {
    RawConnection connection(server.port());
    const std::string request =
        "PUT /api/v1/test/update HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
        "Content-Length: 13\r\n\r\n{\"value\":\"x\"}";
    // Both requests go out in one send; the second is answered on the same connection only if the
    // first body was fully consumed.
    connection.send(request + request);
    const auto replies = connection.read_until(R"({"status":"1"})", 2);
    EXPECT_TRUE(replies.starts_with("HTTP/1.1 200 OK\r\n")) << replies;
    // The second status line follows the first body with no gap, showing both answers came back in
    // order on one connection.
    EXPECT_NE(replies.find(R"({"status":"1"}HTTP/1.1 200 OK)"), std::string::npos) << replies;
    EXPECT_TRUE(replies.ends_with(R"({"status":"1"})")) << replies;
}

TEST_F(BodyTest, CurlSendsTheLargestJsonBody) {
    // curl asks for 100-continue before a body this large, and waits for it.
    tarnwick::testing::TempDir dir;
    tarnwick::testing::write_file(dir / "body.json", update_body_of_size(kJsonLimit));
    const auto url = fmt::format("http://127.0.0.1:{}/api/v1/test/update", server.port());
    // curl's -v trace goes to stderr, where its "< HTTP/1.1 100 Continue" line shows it waited for
    // the interim answer before sending the 2 MiB body.
    const auto result = tarnwick::testing::run_program(
        "/usr/bin/curl", {"curl", "-sS", "-v", "-X", "PUT", "-H", "Content-Type: application/json", "--data-binary",
                          "@" + (dir / "body.json").string(), url});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, fmt::format(R"({{"status":"{}"}})", kJsonLimit - 12));
    EXPECT_NE(result.err.find("< HTTP/1.1 100 Continue"), std::string::npos) << result.err;
}

TEST_F(BodyTest, MalformedHeadIsABadRequest) {
    RawConnection connection(server.port());
    // A Content-Length that is not a number makes the head unparsable, so the reply is 400 and the
    // connection closes.
    connection.send("GET /api/v1/test/ok HTTP/1.1\r\nContent-Length: x\r\n\r\n");
    const auto reply = connection.read_to_close();
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 Bad Request\r\n")) << reply;
}

}  // namespace
}  // namespace tarnwick::api::testing
