#include "tn/util/exception.hpp"

namespace tn::util {

namespace {

std::string text_or_message(std::string text, const boost::system::error_code& code) {
    return text.empty() ? code.message() : std::move(text);
}

}  // namespace

exception_t::exception_t(const boost::system::error_code& code)
    : boost::system::system_error(code), text_(code.message()) {}

exception_t::exception_t(const std::string& text, const boost::system::error_code& code)
    : boost::system::system_error(code), text_(text_or_message(text, code)) {}

exception_t::exception_t(const char* text, const boost::system::error_code& code)
    : exception_t(std::string(text ? text : ""), code) {}

std::exception_ptr make_exception(const boost::system::error_code& code) {
    return std::make_exception_ptr(exception_t(code));
}

std::exception_ptr make_exception(const std::string& text, const boost::system::error_code& code) {
    return std::make_exception_ptr(exception_t(text, code));
}

std::string exception_message(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "Unexpected exception";
    }
}

boost::optional<boost::system::error_code> exception_error_code(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
        return e.code();
    } catch (...) {
        return boost::none;
    }
}

}  // namespace tn::util
