#include "api/http_message.hpp"

#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include "api/error.hpp"
#include "common/text.hpp"

namespace tarnwick::api {
namespace {

bool equal_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

std::optional<std::string_view> find_header(const HeaderList& headers, std::string_view name) {
    for (const auto& [key, value] : headers) {
        if (equal_ascii_case(key, name)) {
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
    throw ApiError::bad_request(fmt::format("missing path parameter `{}`", name));
}

}  // namespace

std::string_view ApiRequest::path() const {
    const std::string_view t = target;
    return t.substr(0, t.find('?'));
}

std::string_view ApiRequest::query_string() const {
    const std::string_view t = target;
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
        if (digits.empty() || digits.front() == '+') {
            throw refuse(text::describe(text::IntegerError::InvalidDigit));
        }
    }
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
        if (equal_ascii_case(key, name)) {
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
