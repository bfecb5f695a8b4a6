/*
 * Checks how an error code and an optional text combine in one exception, and how message and code
 * are read back from an exception_ptr of unknown content. The readers are tried on the project's
 * own exception, a standard one, a thrown non-exception and Boost's system_error, so callers can
 * log a failure without knowing its type.
 */
#include "tn/util/exception.hpp"

#include <boost/system/errc.hpp>
#include <gtest/gtest.h>

#include <stdexcept>

namespace {
const auto refused = boost::system::errc::make_error_code(boost::system::errc::connection_refused);
}

TEST(exception, text_and_code) {
    EXPECT_STREQ(tn::util::exception_t(refused).what(), "Connection refused");
    // An empty text counts as no text, whether given as a literal or a std::string, so the message
    // is never blank.
    EXPECT_STREQ(tn::util::exception_t("", refused).what(), "Connection refused");
    EXPECT_STREQ(tn::util::exception_t(std::string(), refused).what(), "Connection refused");
    // A given text replaces the code's message instead of being joined to it; the code is still
    // kept.
    EXPECT_STREQ(tn::util::exception_t("Channel refused", refused).what(), "Channel refused");
    EXPECT_EQ(tn::util::exception_t("Channel refused", refused).code(), refused);
}

TEST(exception, inspecting_exception_pointers) {
    const auto ours = tn::util::make_exception("No uplink", refused);
    EXPECT_EQ(tn::util::exception_message(ours), "No uplink");
    EXPECT_EQ(tn::util::exception_error_code(ours).value(), refused);
    EXPECT_EQ(tn::util::exception_message(tn::util::make_exception(refused)), "Connection refused");

    const auto runtime = std::make_exception_ptr(std::runtime_error("odd"));
    EXPECT_EQ(tn::util::exception_message(runtime), "odd");
    // The code comes back as an optional: a foreign exception gives an empty one, not a zero code
    // that would read as success.
    EXPECT_FALSE(tn::util::exception_error_code(runtime));

    // An int has no what(), so the reader falls back to a fixed text.
    const auto other = std::make_exception_ptr(42);
    EXPECT_EQ(tn::util::exception_message(other), "Unexpected exception");
    EXPECT_FALSE(tn::util::exception_error_code(other));

    const auto boost_error = std::make_exception_ptr(boost::system::system_error(refused, "connect"));
    // Boost's own what() is passed on with its prefix and suffix; 111 is Linux's number for a
    // refused connection.
    EXPECT_EQ(tn::util::exception_message(boost_error), "connect: Connection refused [generic:111]");
    EXPECT_EQ(tn::util::exception_error_code(boost_error).value(), refused);
}
