// Response records and error answers as compact JSON in their key order.
#include <gtest/gtest.h>

#include "api/error.hpp"
#include "api/json_response.hpp"
#include "api/models.hpp"
#include "support/log_capture.hpp"

namespace tarnwick::api {
namespace {

TEST(ResponseJsonTest, RecordsInKeyOrder) {
    // Only the body is compared here, and the content type is checked once at the end.
    const auto body = [](const auto& value) { return json_response_of(value).body; };
    EXPECT_EQ(body(HealthResponse{"ok"}), R"({"status":"ok"})");
    EXPECT_EQ(body(StatusResponse{"restart-requested"}), R"({"status":"restart-requested"})");
    EXPECT_EQ(body(VersionResponse{"0.0.0-dev"}), R"({"version":"0.0.0-dev"})");
    EXPECT_EQ(body(AppActionResponse{"a", "restart-requested"}), R"({"app":"a","status":"restart-requested"})");
    // Keys follow the record's field order, and an empty list is written as [] rather than
    // omitted.
    EXPECT_EQ(body(DomainImportResponse{"a", {"a.com", "*.a.com"}, {}, 4}),
              R"({"app":"a","added":["a.com","*.a.com"],"skipped":[],"total_domains":4})");
    const std::vector<IpSearchResult> results = {
        {"a", 0, IpAddress::from_str("10.1.2.3"), std::nullopt},
        {"a", 2, IpAddress::from_str("2001:DB8::1"), config::IpCidr::from_str("2001:db8::/32")},
    };
    // An absent network is written as null, and the IPv6 address is written in lower case.
    EXPECT_EQ(body(results), R"([{"app":"a","index":0,"ip":"10.1.2.3","cidr":null},)"
                             R"({"app":"a","index":2,"ip":"2001:db8::1","cidr":"2001:db8::/32"}])");
    EXPECT_EQ(body(std::vector<IpSearchResult>{}), "[]");
    EXPECT_EQ(json_response_of(HealthResponse{"ok"}).content_type, "application/json");
}

// Each of the two bytes that do not form valid UTF-8 becomes one U+FFFD, so the body stays valid
// JSON.
TEST(ResponseJsonTest, InvalidUtf8IsReplaced) {
    EXPECT_EQ(json_response_of(AppActionResponse{"a\xFF\xC3", "x"}).body,
              "{\"app\":\"a\xEF\xBF\xBD\xEF\xBF\xBD\",\"status\":\"x\"}");
}

// Each client-error kind maps to its status, and the message is JSON-escaped (quotes and newline)
// into an error object.
TEST(ApiErrorTest, Answers) {
    const struct {
        ApiError error;
        unsigned status;
        std::string body;
    } cases[] = {
        {ApiError::bad_request("say \"no\"\nnow"), 400, R"({"error":"say \"no\"\nnow"})"},
        {ApiError::not_found("app not found: x"), 404, R"({"error":"app not found: x"})"},
        {ApiError::method_not_allowed("method not allowed"), 405, R"({"error":"method not allowed"})"},
        {ApiError::conflict("app is not running: x"), 409, R"({"error":"app is not running: x"})"},
    };
    // Captures log records for its scope, so the check after the loop shows that none of these
    // answers logs anything.
    tarnwick::testing::LogCapture log;
    for (const auto& c : cases) {
        const auto response = c.error.into_response();
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.body, c.body);
        EXPECT_EQ(response.content_type, "application/json");
    }
    EXPECT_TRUE(log.records().empty());
}

TEST(ApiErrorTest, InternalLogsItsChainOnce) {
    tarnwick::testing::LogCapture log;
    // context() puts its text in front of the cause, so the chain reads outermost first.
    const auto error = to_api_error(std::make_exception_ptr(Error("disk on fire").context("cannot reload nft routes")));
    EXPECT_EQ(error.kind(), ApiError::Kind::Internal);
    const auto response = error.into_response();
    EXPECT_EQ(response.status, 500);
    // The client sees only a generic message, while the chain goes to the log exactly once under
    // the api error target.
    EXPECT_EQ(response.body, R"({"error":"internal server error"})");
    ASSERT_EQ(log.records().size(), 1u);
    EXPECT_EQ(log.records()[0].target, "tarnwick_core::api::error");
    EXPECT_EQ(log.records()[0].message, "api request failed: cannot reload nft routes: disk on fire");
}

}  // namespace
}  // namespace tarnwick::api
