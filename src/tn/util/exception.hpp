#pragma once

#include <boost/optional.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <string>

namespace tn::util {

// A system error that shows exactly its own text, not Boost's composed one.
class exception_t : public boost::system::system_error {
public:
    explicit exception_t(const boost::system::error_code& code);
    exception_t(const std::string& text, const boost::system::error_code& code);
    exception_t(const char* text, const boost::system::error_code& code);

    const char* what() const noexcept override { return text_.c_str(); }

private:
    std::string text_;
};

std::exception_ptr make_exception(const boost::system::error_code& code);
std::exception_ptr make_exception(const std::string& text, const boost::system::error_code& code);

// The what() text of a std::exception, "Unexpected exception" for anything else.
std::string exception_message(const std::exception_ptr& error);

// The code of a boost::system::system_error; empty for any other exception.
boost::optional<boost::system::error_code> exception_error_code(const std::exception_ptr& error);

}  // namespace tn::util
