#pragma once

#include "error.pb.h"

#include <boost/system/error_code.hpp>

#include <exception>
#include <stdexcept>
#include <string>

namespace google::protobuf {
class EnumValueDescriptor;
}

namespace vl {

// The "vl.Error" category: a vl::ErrorCode number travelling as a boost error code.
class cf_proto_error_impl_t : public boost::system::error_category {
public:
    const char* name() const noexcept override;
    std::string message(int value) const override;
};

const boost::system::error_category& cf_proto_error_category();

}  // namespace vl

// A failure with a text of its own and an error code of any category.
class cf_exception_t : public std::runtime_error {
public:
    cf_exception_t(const std::string& text, const boost::system::error_code& code)
        : std::runtime_error(text), code_(code) {}

    const boost::system::error_code& code() const noexcept { return code_; }

private:
    boost::system::error_code code_;
};

// A failure identified by a vl::ErrorCode number (possibly one this build does not know).
class cf_proto_exception_t : public std::runtime_error {
public:
    cf_proto_exception_t(int number, const std::string& text) : std::runtime_error(text), number_(number) {}
    explicit cf_proto_exception_t(const vl::Error& error);

    int number() const noexcept { return number_; }

private:
    int number_;
};

boost::system::error_code cf_make_error_code(int value);

// The exit status of an error code: a known vl::ErrorCode as it is, errno values by table.
int cf_to_error_code(const boost::system::error_code& code);

boost::system::error_code cf_boost_error_code_of(const std::exception& e);
boost::system::error_code cf_boost_error_code_of(const std::exception_ptr& e);
int cf_error_code_of(const std::exception& e);
int cf_error_code_of(const std::exception_ptr& e);

// One-line text of an exception for logs and error replies; never throws.
const char* cf_describe_exception(const std::exception& e) noexcept;
std::string cf_exception_text(const std::exception_ptr& e);

std::string cf_error_code_text(int value);
std::string cf_enum_value_text(const google::protobuf::EnumValueDescriptor* value);
std::string cf_error_text(const vl::Error& error);

std::exception_ptr cf_exception_from_error(const vl::Error& error);
std::exception_ptr cf_exception_from_error_code(const boost::system::error_code& code);
void cf_fill_error(vl::Error& error, const std::exception_ptr& e);
