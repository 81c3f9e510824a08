/*
 * Implements the accessors of ApiRequest and ApiResponse over their plain strings and header
 * lists. The path and query are cut from the target after an absolute-form target is reduced to
 * its path part; headers are found by name without regard to ASCII case; path parameters are
 * looked up by name, checked for UTF-8 and, when asked, parsed into a signed 64-bit integer, each
 * failure becoming a bad request ApiError. Responses get a replace-or-append header setter, and
 * status codes are turned into status lines through Beast's reason phrases.
 */
#include "api/http_message.hpp"

#include <boost/beast/http/status.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "api/error.hpp"
#include "common/text.hpp"

namespace tarnwick::api {
namespace {

// Names are compared without ASCII case and the first match wins, so a repeated header yields its
// first value.
std::optional<std::string_view> find_header(const HeaderList& headers, std::string_view name) {
    for (const auto& [key, value] : headers) {
        if (text::equal_ignoring_ascii_case(key, name)) {
            return std::string_view(value);
        }
    }
    return std::nullopt;
}

const PathParam& find_param(const std::vector<PathParam>& params, std::string_view name) {
    for (const auto& param : params) {
        if (param.name == name) {
            return param;
        }
    }
    // Reached only when the route supplied no parameter of that name.
    throw ApiError::bad_request(fmt::format("missing path parameter `{}`", name));
}

// The path and query of the target: an absolute-form target ("http://host/path?query", which a
// server must take, RFC 9112 3.2.2) is routed on that part.
std::string_view origin_part(std::string_view target) {
    if (target.empty() || target.front() == '/') {
        return target;
    }
    const auto uri = boost::urls::parse_absolute_uri(target);
    if (!uri) {
        return target;
    }
    return target.substr(static_cast<std::size_t>(uri->encoded_path().data() - target.data()));
}

}  // namespace

std::string_view ApiRequest::path() const {
    const std::string_view t = origin_part(target);
    return t.substr(0, t.find('?'));
}

std::string_view ApiRequest::query_string() const {
    const std::string_view t = origin_part(target);
    const auto mark = t.find('?');
    return mark == std::string_view::npos ? std::string_view() : t.substr(mark + 1);
}

std::optional<std::string_view> ApiRequest::header(std::string_view name) const { return find_header(headers, name); }

std::string ApiRequest::path_text(std::string_view name) const {
    const auto& param = find_param(params, name);
    if (!text::is_valid_utf8(param.text)) {
        throw ApiError::bad_request(
            fmt::format("invalid path parameter `{}`: not valid UTF-8 after percent-decoding", name));
    }
    return param.text;
}

std::int64_t ApiRequest::path_i64(std::string_view name) const {
    const std::string text = path_text(name);
    const auto refuse = [&](std::string_view reason) {
        return ApiError::bad_request(fmt::format("invalid path parameter `{}`: {}", name, reason));
    };
    std::string_view digits = text;
    const bool negative = !digits.empty() && digits.front() == '-';
    if (negative) {
        digits.remove_prefix(1);
        // A lone "-" or a "-+" prefix is refused as an invalid digit.
        if (digits.empty() || digits.front() == '+') {
            throw refuse(text::describe(text::IntegerError::InvalidDigit));
        }
    }
    // The negative bound is one larger, so "-9223372036854775808" is accepted with magnitude 2^63,
    // while the same digits without the sign fail as too large.
    const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
    std::uint64_t magnitude = 0;
    if (const auto error = text::parse_decimal(digits, limit, magnitude)) {
        throw refuse(*error == text::IntegerError::TooLarge && negative ? "number too small to fit in target type"
                                                                        : text::describe(*error));
    }
    // Two's complement wrap gives INT64_MIN for the largest magnitude.
    return negative ? static_cast<std::int64_t>(~magnitude + 1) : static_cast<std::int64_t>(magnitude);
}

void ApiResponse::set_header(std::string name, std::string value) {
    for (auto& [key, existing] : headers) {
        // An existing header of that name, matched without ASCII case, has its value replaced in
        // place; otherwise the header is appended.
        if (text::equal_ignoring_ascii_case(key, name)) {
            existing = std::move(value);
            return;
        }
    }
    headers.emplace_back(std::move(name), std::move(value));
}

std::optional<std::string_view> ApiResponse::header(std::string_view name) const { return find_header(headers, name); }

std::string status_text(unsigned status) {
    const auto reason = boost::beast::http::obsolete_reason(boost::beast::http::int_to_status(status));
    return fmt::format("{} {}", status, std::string_view(reason.data(), reason.size()));
}

}  // namespace tarnwick::api
