#pragma once

#include <cstdint>
#include <exception>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "api/http_message.hpp"
#include "common/error.hpp"

namespace tarnwick::api {

// The error of every handler, thrown. The four message cases answer their message; an internal
// error answers only "internal server error" and has its whole chain logged.
class ApiError : public std::exception {
public:
    enum class Kind : std::uint8_t { BadRequest, NotFound, MethodNotAllowed, Conflict, Internal };

    static ApiError bad_request(std::string message) { return ApiError(Kind::BadRequest, Error(std::move(message))); }
    static ApiError not_found(std::string message) { return ApiError(Kind::NotFound, Error(std::move(message))); }
    static ApiError method_not_allowed(std::string message) {
        return ApiError(Kind::MethodNotAllowed, Error(std::move(message)));
    }
    static ApiError conflict(std::string message) { return ApiError(Kind::Conflict, Error(std::move(message))); }
    // A lower layer's error chain, unchanged.
    static ApiError internal(Error chain) { return ApiError(Kind::Internal, std::move(chain)); }

    Kind kind() const noexcept { return kind_; }
    unsigned status() const noexcept;
    // The message of a message case; the outermost context of an internal chain.
    const std::string& message() const noexcept { return error_.message(); }
    const Error& chain() const noexcept { return error_; }
    const char* what() const noexcept override { return error_.what(); }

    // The answer: the status and {"error": message} as JSON; an internal error logs
    // "api request failed: {chain}" at error level first.
    ApiResponse into_response() const;

private:
    ApiError(Kind kind, Error error) : kind_(kind), error_(std::move(error)) {}

    Kind kind_;
    Error error_;
};

// Whatever a handler threw: an ApiError as it is, anything else as an internal error.
ApiError to_api_error(const std::exception_ptr& failure);

// The body of every error answer.
struct ErrorResponse {
    std::string error;
};
void to_json(nlohmann::ordered_json& json, const ErrorResponse& response);

}  // namespace tarnwick::api
