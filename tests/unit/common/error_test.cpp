/*
 * Tests Error, whose chain lists messages outermost first. report_text lays a chain out for an
 * exit message with a "Caused by:" section, and inline_text joins it with ": ". context,
 * with_context, os_error and to_error build chains from messages, thrown exceptions and error
 * numbers, showing operating-system errors as their description followed by "(os error N)".
 */
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <future>
#include <gtest/gtest.h>
#include <stdexcept>
#include <system_error>

#include "common/error.hpp"

namespace tarnwick {
namespace {

// One chain and its two expected renderings.
struct ReportCase {
    std::vector<std::string> chain;
    std::string report;
    std::string inline_text;
};

TEST(ErrorTest, RendersChainForExitAndInline) {
    // A single cause is indented four spaces without a number. Two or more are numbered from 0,
    // and a cause's later lines align under its text, as c2 does under c in the last case.
    const ReportCase cases[] = {
        {{"no app namespace was started"}, "no app namespace was started", "no app namespace was started"},
        {{"outer\nsecond line"}, "outer\nsecond line", "outer\nsecond line"},
        {{"cannot canonicalize config path x.yaml", "No such file or directory (os error 2)"},
         "cannot canonicalize config path x.yaml\n\nCaused by:\n    No such file or directory (os error 2)",
         "cannot canonicalize config path x.yaml: No such file or directory (os error 2)"},
        {{"a", "b\nb2"}, "a\n\nCaused by:\n    b\n    b2", "a: b\nb2"},
        {{"a", "b", "c\nc2"}, "a\n\nCaused by:\n    0: b\n    1: c\n       c2", "a: b: c\nc2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.report);
        const Error error(c.chain);
        EXPECT_EQ(error.report_text(), c.report);
        EXPECT_EQ(error.inline_text(), c.inline_text);
    }
}

TEST(ErrorTest, NumbersElevenCausesInAFieldOfFive) {
    std::vector<std::string> chain{"top"};
    for (int i = 0; i < 11; ++i) {
        chain.push_back("c" + std::to_string(i));
    }
    const auto report = Error(chain).report_text();
    // With 11 causes the numbers are right-aligned in a field of five: "    0" and "   10" both
    // take five characters after the newline.
    EXPECT_NE(report.find("\n    0: c0\n"), std::string::npos);
    EXPECT_NE(report.find("\n   10: c10"), std::string::npos);
}

TEST(ErrorTest, ContextWrapsOutermostFirst) {
    // context returns a new Error with the message in front. inner keeps its two messages, and
    // what() gives only the outermost.
    const Error inner = Error("root").context("middle");
    const Error outer = inner.context("top");
    EXPECT_EQ(outer.chain(), (std::vector<std::string>{"top", "middle", "root"}));
    EXPECT_EQ(inner.chain().size(), 2u);  // the copy is untouched
    EXPECT_STREQ(outer.what(), "top");
}

TEST(ErrorTest, WithContextWrapsAnyException) {
    try {
        // Any exception thrown by the callable becomes an Error with the message added outside its
        // text; a normal return passes the value through.
        with_context("cannot do it", [] { throw std::runtime_error("boom"); });
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.inline_text(), "cannot do it: boom");
    }
    EXPECT_EQ(with_context("unused", [] { return 5; }), 5);
}

TEST(ErrorTest, OsErrorCarriesDescriptionAndNumber) {
    EXPECT_EQ(os_error(ENOENT).message(), "No such file or directory (os error 2)");
    EXPECT_EQ(os_error_context("cannot open x", EACCES).inline_text(),
              "cannot open x: Permission denied (os error 13)");
}

// Whatever is thrown, the chain shows the operating system's errors one way; Asio's what() text would
// add a location and a category tag.
TEST(ErrorTest, ToErrorShowsEverySystemErrorInTheOsErrorForm) {
    struct Case {
        const char* name;
        std::exception_ptr thrown;
        std::vector<std::string> chain;
    };
    // Errors in Asio's own category, such as end of file, and in categories other than the system
    // ones keep their message with no OS number. A thrown non-exception becomes "unknown error".
    const Case cases[] = {
        {"our own chain", std::make_exception_ptr(Error("root").context("top")), {"top", "root"}},
        {"boost system category",
         std::make_exception_ptr(boost::system::system_error(ECONNREFUSED, boost::system::system_category())),
         {"Connection refused (os error 111)"}},
        {"asio error enum",
         std::make_exception_ptr(boost::system::system_error(boost::asio::error::connection_reset)),
         {"Connection reset by peer (os error 104)"}},
        {"boost generic category",
         std::make_exception_ptr(boost::system::system_error(EPIPE, boost::system::generic_category())),
         {"Broken pipe (os error 32)"}},
        {"asio's own category",
         std::make_exception_ptr(boost::system::system_error(boost::asio::error::eof)),
         {"End of file"}},
        {"std system category",
         std::make_exception_ptr(std::system_error(EAGAIN, std::system_category())),
         {"Resource temporarily unavailable (os error 11)"}},
        {"std other category",
         std::make_exception_ptr(std::system_error(std::make_error_code(std::future_errc::no_state))),
         {std::make_error_code(std::future_errc::no_state).message()}},
        {"plain exception", std::make_exception_ptr(std::runtime_error("boom")), {"boom"}},
        {"not an exception", std::make_exception_ptr(42), {"unknown error"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(to_error(c.thrown).chain(), c.chain);
    }
    try {
        // with_context applies the same conversion, so an Asio error enum gets the os error form
        // under the added message.
        with_context("cannot connect",
                     [] { throw boost::system::system_error(boost::asio::error::connection_refused); });
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.inline_text(), "cannot connect: Connection refused (os error 111)");
    }
}

}  // namespace
}  // namespace tarnwick
