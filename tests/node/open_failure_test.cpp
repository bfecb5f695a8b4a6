#include "tn/link/open_failure.hpp"
#include "tn/util/exception.hpp"
#include "vl/ssh/error.hpp"

#include <gtest/gtest.h>

#include <boost/system/system_error.hpp>

#include <stdexcept>

namespace {

using tn::link::error_from_open_failure;
using tn::link::open_failure_from_error;
using tn::link::refusal_category;
using tn::link::refusal_t;

TEST(refusal_category, name_and_messages) {
    EXPECT_STREQ(refusal_category().name(), "Open TarnD channel");
    EXPECT_EQ(make_error_code(refusal_t::channel_data_invalid).message(), "channel type specific data invalid");
    EXPECT_EQ(make_error_code(refusal_t::incompatible_versions).message(), "incompatible protocol versions");
    EXPECT_EQ(boost::system::error_code(0, refusal_category()).message(), "error 0");
    EXPECT_EQ(boost::system::error_code(3, refusal_category()).message(), "error 3");
    EXPECT_EQ(boost::system::error_code(-7, refusal_category()).message(), "error -7");
}

TEST(open_failure, received_refusals) {
    const auto& ssh = vl::ssh::open_channel_failure_category();
    struct case_t {
        std::uint32_t reason;
        std::string description;
        const boost::system::error_category* category;
        int value;
        std::string text;
    };
    const case_t cases[] = {
        {0xFE000002, "", &refusal_category(), 2, "incompatible protocol versions"},
        {0xFE000001, "", &refusal_category(), 1, "channel type specific data invalid"},
        {0xFE000002, "incompatible protocol versions: uplink 2.0 client 1.0", &refusal_category(), 2,
         "incompatible protocol versions: uplink 2.0 client 1.0"},
        {0xFE000000, "", &refusal_category(), 0, "error 0"},
        {0xFFFFFFFF, "", &refusal_category(), 0x01FFFFFF, "error 33554431"},
        {2, "no route to the engine", &ssh, 2, "no route to the engine"},
        {1, "", &ssh, 1, ssh.message(1)},
        {3, "", &ssh, 3, ssh.message(3)},
        {0xFDFFFFFF, "private", &ssh, static_cast<int>(0xFDFFFFFFu), "private"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        try {
            std::rethrow_exception(error_from_open_failure(c.reason, c.description));
        } catch (const tn::util::exception_t& e) {
            EXPECT_EQ(&e.code().category(), c.category);
            EXPECT_EQ(e.code().value(), c.value);
            EXPECT_EQ(e.what(), c.text);
        }
    }
}

struct thrown_t {
    std::exception_ptr error;
    std::uint32_t reason;
    std::string description;
};

TEST(open_failure, refusals_sent_for_errors) {
    const auto ssh_code = make_error_code(vl::ssh::open_channel_failure_t::resource_shortage);
    const boost::system::system_error composed(make_error_code(boost::system::errc::io_error), "reading");
    const thrown_t cases[] = {
        {tn::util::make_exception("", make_error_code(refusal_t::channel_data_invalid)), 0xFE000001,
         "channel type specific data invalid"},
        {tn::util::make_exception("incompatible protocol versions: uplink 3.2 client 2.0",
                                  make_error_code(refusal_t::incompatible_versions)),
         0xFE000002, "incompatible protocol versions: uplink 3.2 client 2.0"},
        {tn::util::make_exception("too busy", ssh_code), 4, "too busy"},
        {std::make_exception_ptr(boost::system::system_error(ssh_code, "busy")), 4,
         boost::system::system_error(ssh_code, "busy").what()},
        {std::make_exception_ptr(composed), 1, composed.what()},
        {std::make_exception_ptr(std::runtime_error("not for you")), 1, "not for you"},
        {std::make_exception_ptr(42), 1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        const auto failure = open_failure_from_error(c.error);
        EXPECT_EQ(failure.reason, c.reason);
        EXPECT_EQ(failure.description, c.description);
    }
}

TEST(open_failure, round_trip_keeps_value_and_text) {
    for (const auto value : {refusal_t::channel_data_invalid, refusal_t::incompatible_versions}) {
        const auto sent = open_failure_from_error(
            tn::util::make_exception("incompatible protocol versions: uplink 1.0 client 7.1", make_error_code(value)));
        try {
            std::rethrow_exception(error_from_open_failure(sent.reason, sent.description));
        } catch (const tn::util::exception_t& e) {
            EXPECT_EQ(e.code(), make_error_code(value));
            EXPECT_STREQ(e.what(), "incompatible protocol versions: uplink 1.0 client 7.1");
        }
    }
}

}  // namespace
