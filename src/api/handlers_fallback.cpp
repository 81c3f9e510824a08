/*
 * Turns unmatched API routes, wrong methods and other unmatched routes into ApiErrors, 404 or 405,
 * thrown at once.
 */
#include "api/error.hpp"
#include "api/handlers.hpp"

namespace tarnwick::api::handlers {

void api_not_found() { throw ApiError::not_found("unknown api route"); }

void method_not_allowed() { throw ApiError::method_not_allowed("method not allowed"); }

void root_not_found() { throw ApiError::not_found("unknown route"); }

}  // namespace tarnwick::api::handlers
