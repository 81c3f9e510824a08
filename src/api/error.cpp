/*
 * Maps each ApiError kind to its HTTP status and a JSON body, with 500 for internal errors.
 * to_api_error rethrows a captured exception to sort it, so a handler failure of any type ends as
 * an ApiError.
 */
#include "api/error.hpp"

#include "api/json_response.hpp"
#include "async/async_error.hpp"
#include "common/client_text.hpp"
#include "common/log.hpp"

namespace tarnwick::api {

unsigned ApiError::status() const noexcept {
    switch (kind_) {
        case Kind::BadRequest: return 400;
        case Kind::NotFound: return 404;
        case Kind::MethodNotAllowed: return 405;
        case Kind::Conflict: return 409;
        case Kind::Internal: break;
    }
    return 500;
}

ApiResponse ApiError::into_response() const {
    if (kind_ == Kind::Internal) {
        TW_ERROR(log::target::api_error, "api request failed: {}", log::client_chain(error_));
        // The whole chain goes only to the log; the client gets the fixed text, so inner details
        // never reach the answer.
        return json_response_of(ErrorResponse{"internal server error"}, 500);
    }
    return json_response_of(ErrorResponse{error_.message()}, status());
}

ApiError to_api_error(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const ApiError& error) {
        return error;
    } catch (...) {
        return ApiError::internal(to_error(std::current_exception()));
    }
}

void to_json(nlohmann::ordered_json& json, const ErrorResponse& response) {
    json = nlohmann::ordered_json{{"error", response.error}};
}

}  // namespace tarnwick::api
