#pragma once

#include <concepts>
#include <exception>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace tarnwick {

// An error with a chain of messages, outermost first. Each layer that catches it adds one short
// sentence naming its object; the innermost message is the root cause.
class Error : public std::exception {
public:
    explicit Error(std::string message);
    explicit Error(std::vector<std::string> chain);

    // The same error with `message` as its new outermost context.
    [[nodiscard]] Error context(std::string message) const&;
    [[nodiscard]] Error context(std::string message) &&;

    const std::vector<std::string>& chain() const noexcept { return chain_; }
    const std::string& message() const noexcept { return chain_.front(); }

    // Contexts and causes joined by ": ".
    std::string inline_text() const;
    // "outer\n\nCaused by:\n    cause" as printed on exit, without the "Error: " prefix.
    std::string report_text() const;

    const char* what() const noexcept override { return chain_.front().c_str(); }

private:
    std::vector<std::string> chain_;
};

// The one conversion of a caught exception into an Error: a tarnwick::Error as it is; a
// system_error (Boost's, as Asio throws, or the standard one) of the operating system's categories
// as os_error of its number, of any other category as its code's message; any other exception as
// its what() text.
Error to_error(const std::exception_ptr& failure);

// "<description> (os error N)" for an errno value.
Error os_error(int errno_value);
// os_error(errno) wrapped in `message`.
Error os_error_context(std::string message, int errno_value);

// Runs `fn`; whatever it throws comes out wrapped in `message`. For a coroutine's Task, see the
// with_context of async/async_error.hpp.
template <std::invocable Fn>
auto with_context(std::string message, Fn&& fn) -> decltype(std::forward<Fn>(fn)()) {
    try {
        return std::forward<Fn>(fn)();
    } catch (...) {
        throw to_error(std::current_exception()).context(std::move(message));
    }
}

}  // namespace tarnwick
