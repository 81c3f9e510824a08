#include "async/async_error.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/system/system_error.hpp>

namespace tarnwick {

Error error_from_code(const boost::system::error_code& code) {
    if (code.category() == boost::system::system_category() ||
        code.category() == boost::system::generic_category()) {
        return os_error(code.value());
    }
    return Error(code.message());
}

Error error_from_exception(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const boost::system::system_error& error) {
        return error_from_code(error.code());
    } catch (...) {
        return to_error(std::current_exception());
    }
}

bool is_cancellation(const boost::system::error_code& code) noexcept {
    return code == boost::asio::error::operation_aborted ||
           code == boost::asio::experimental::error::channel_cancelled;
}

bool is_cancellation(const std::exception_ptr& failure) noexcept {
    if (!failure) {
        return false;
    }
    try {
        std::rethrow_exception(failure);
    } catch (const boost::system::system_error& error) {
        return is_cancellation(error.code());
    } catch (...) {
        return false;
    }
}

}  // namespace tarnwick
