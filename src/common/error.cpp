/*
 * Builds and renders Error values, which are chains of messages with the outermost first. context
 * prepends a message, inline_text joins with ": ", and report_text lists the causes under "Caused
 * by:". to_error and the code helpers turn exceptions and error codes into Errors, with
 * operating-system codes rendered by os_error.
 */
#include "common/error.hpp"

#include <boost/system/system_error.hpp>
#include <cstring>
#include <fmt/format.h>
#include <system_error>

#include "common/error_code.hpp"

namespace tarnwick {

Error::Error(std::string message) : chain_{std::move(message)} {}

// An empty chain gets one empty message, so front() in message, what and report_text always has an
// element.
Error::Error(std::vector<std::string> chain) : chain_(std::move(chain)) {
    if (chain_.empty()) {
        chain_.emplace_back();
    }
}

// Copies the error, then uses the rvalue overload, leaving the original unchanged.
Error Error::context(std::string message) const& {
    Error copy = *this;
    return std::move(copy).context(std::move(message));
}

Error Error::context(std::string message) && {
    chain_.insert(chain_.begin(), std::move(message));
    return std::move(*this);
}

std::string Error::inline_text() const {
    std::string text;
    for (const auto& part : chain_) {
        if (!text.empty()) {
            text += ": ";
        }
        text += part;
    }
    return text;
}

namespace {

// Appends `text`, indenting every line after the first by `indent` blanks.
void append_indented(std::string& out, std::string_view text, std::size_t indent) {
    for (char ch : text) {
        out.push_back(ch);
        if (ch == '\n') {
            out.append(indent, ' ');
        }
    }
}

}  // namespace

std::string Error::report_text() const {
    std::string out = chain_.front();
    if (chain_.size() == 1) {
        return out;
    }
    out += "\n\nCaused by:";
    // With two or more causes each one is numbered: "{:>5}: " gives "    0: ", seven characters,
    // which matches the continuation indent of 7. A single cause gets four blanks instead.
    const bool numbered = chain_.size() > 2;
    for (std::size_t i = 1; i < chain_.size(); ++i) {
        out += '\n';
        if (numbered) {
            out += fmt::format("{:>5}: ", i - 1);
            append_indented(out, chain_[i], 7);
        } else {
            out += "    ";
            append_indented(out, chain_[i], 4);
        }
    }
    return out;
}

Error to_error(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const Error& error) {
        return error;
    } catch (const boost::system::system_error& error) {
        // what() would carry a source location and a category tag.
        return error_from_code(error.code());
    } catch (const std::system_error& error) {
        const auto& category = error.code().category();
        // The standard system and generic categories map to os_error; any other category uses the
        // code's own message.
        if (category == std::system_category() || category == std::generic_category()) {
            return os_error(error.code().value());
        }
        return Error(error.code().message());
    } catch (const std::exception& other) {
        return Error(other.what());
    } catch (...) {
        return Error("unknown error");
    }
}

Error os_error(int errno_value) {
    char buffer[256];
    // GNU strerror_r returns the text, which may or may not be the buffer.
    const char* text = ::strerror_r(errno_value, buffer, sizeof buffer);
    return Error(fmt::format("{} (os error {})", text, errno_value));
}

Error error_from_code(const boost::system::error_code& code) {
    if (code.category() == boost::system::system_category() || code.category() == boost::system::generic_category()) {
        return os_error(code.value());
    }
    return Error(code.message());
}

Error os_error_context(std::string message, int errno_value) {
    return os_error(errno_value).context(std::move(message));
}

}  // namespace tarnwick
