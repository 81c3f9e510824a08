#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "async/task_types.hpp"
#include "common/error.hpp"
#include "common/socket_address.hpp"

// The API's view of one HTTP exchange, kept free of the HTTP library so that handlers, models and
// their tests do not pull it in.
namespace tarnwick::api {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The server's own limit on a request body, and what a body reader says past a limit or a stall.
inline constexpr std::uint64_t kRequestBodyLimit = 8 * 1024 * 1024;
inline constexpr std::string_view kLengthLimitExceeded = "length limit exceeded";
inline constexpr std::string_view kBodyReadTimedOut = "data was not received within the designated timeout";

// The body of one request, read only when a handler asks for it.
class RequestBody {
public:
    virtual ~RequestBody() = default;
    // The whole body, never more than `limit` bytes (nor the server's own limit): past it the read
    // fails with kLengthLimitExceeded, a stall with kBodyReadTimedOut, a broken connection with its
    // error, a chunk header line or trailer over the head limit with a text naming them. Reads
    // once; a second call fails.
    virtual Task<std::string> read_all(std::size_t limit) = 0;
};

// One path parameter, percent-decoded; `text` holds the bytes as decoded, which need not be UTF-8.
struct PathParam {
    std::string name;
    std::string text;
};

struct ApiRequest {
    std::string method;
    // As received: the path and, when present, "?" and the query string.
    std::string target;
    HeaderList headers;
    std::optional<std::uint64_t> content_length;
    std::optional<SocketAddress> peer;
    // Filled by the router for the route that matched.
    std::vector<PathParam> params;
    RequestBody* body = nullptr;

    // The path without the query string.
    std::string_view path() const;
    // The text after the first "?", empty when there is none.
    std::string_view query_string() const;
    // The first header of that name, compared without regard to ASCII case.
    std::optional<std::string_view> header(std::string_view name) const;

    // A path parameter as UTF-8 text; a parameter that is not UTF-8 after percent-decoding, or one
    // the route lacks, is refused with a bad request.
    std::string path_text(std::string_view name) const;
    // A path parameter as a signed 64-bit decimal; otherwise a bad request.
    std::int64_t path_i64(std::string_view name) const;
};

struct ApiResponse {
    unsigned status = 200;
    std::string content_type;
    std::string body;
    HeaderList headers;

    void set_header(std::string name, std::string value);
    std::optional<std::string_view> header(std::string_view name) const;
};

// "200 OK", "413 Payload Too Large": the code, a blank and its reason phrase.
std::string status_text(unsigned status);

}  // namespace tarnwick::api
